#pragma once

#include "Answer.h"

struct Request;

// GET / : what this host is, and whether the version in "?v=" is the newest.
Answer frontPage(const Request& request);
