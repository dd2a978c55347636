#pragma once

#include <string>
#include <string_view>

// The SHA-256 of the bytes as 64 lowercase hex digits: what the host keeps of a secret or token, and what S3 signs.
std::string sha256Hex(std::string_view data);
