#pragma once

#include <cstddef>

// Tells the system that a large, freshly allocated buffer is about to be filled from one end to the other, so that it
// can back it with huge pages. Filling a file-sized buffer page by page is otherwise dominated by page faults.
// Does nothing where the system has no such advice.
void adviseLargeBuffer(char* data, std::size_t size);
