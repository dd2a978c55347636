#pragma once

#include <string_view>

// A header value without the optional white space (spaces and tabs) that HTTP allows around it and its list items.
inline std::string_view withoutOws(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}
