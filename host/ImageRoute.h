#pragma once

#include "Answer.h"

class Store;
struct Request;

// GET and HEAD of /i/<id>.<ext>: a stored image with its validators, one byte range and a year of caching.
Answer serveImage(const Request& request, const Store& store);
