#include "ByteRange.h"

#include "HttpText.h"

#include <algorithm>
#include <charconv>

namespace {
bool number(std::string_view text, std::uint64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}
} // namespace

ByteRange parseByteRange(std::string_view header, std::uint64_t size)
{
    constexpr std::string_view prefix = "bytes=";
    header = withoutOws(header);
    if (header.substr(0, prefix.size()) != prefix || header.find(',') != std::string_view::npos)
        return {};
    const std::string_view wanted = withoutOws(header.substr(prefix.size()));
    const std::size_t dash = wanted.find('-');
    if (dash == std::string_view::npos)
        return {};
    ByteRange range{ByteRange::Kind::Part, 0, size == 0 ? 0 : size - 1};
    if (dash == 0) {
        std::uint64_t suffix = 0;
        if (!number(wanted.substr(1), suffix))
            return {};
        if (suffix == 0 || size == 0)
            return {ByteRange::Kind::Unsatisfiable};
        range.first = suffix >= size ? 0 : size - suffix;
        return range;
    }
    if (!number(wanted.substr(0, dash), range.first))
        return {};
    const bool bounded = dash + 1 < wanted.size();
    if (bounded && !number(wanted.substr(dash + 1), range.last))
        return {};
    if (bounded && range.last < range.first)
        return {}; // not a valid range at all
    if (range.first >= size)
        return {ByteRange::Kind::Unsatisfiable};
    range.last = std::min(range.last, size - 1);
    return range;
}
