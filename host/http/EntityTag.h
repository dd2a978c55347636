#pragma once

#include <string_view>

// Whether a list of entity tags, as in If-None-Match or If-Range, names this one ('"id"'). The weak comparison of
// If-None-Match ignores a W/ prefix and takes "*" for any tag; the strong one of If-Range never matches a weak tag.
// Anything that is not a well-formed tag matches nothing.
bool entityTagListMatches(std::string_view list, std::string_view etag, bool strong);
