#pragma once

#include "http/Answer.h"

class Store;
struct Request;

// GET and HEAD of /i/<id>.<ext>: a stored image with its validators, one byte range, and caching for cacheMaxAge
// seconds.
Answer serveImage(const Request& request, const Store& store, unsigned cacheMaxAge);
// Whether serving the request would wait on the store's network, so that it should not run on a serving thread.
bool imageWaitsOnStore(const Request& request, const Store& store);
