#pragma once

#include "store/Store.h"

#include <cstdint>
#include <memory>

struct MHD_Response;

// A response of length bytes that pulls them from the reader, starting at first, one block at a time as the client
// takes them; the response owns the reader. Null if libmicrohttpd could not make one.
MHD_Response* createReaderResponse(std::unique_ptr<ImageStream> reader, std::uint64_t first, std::uint64_t length);
