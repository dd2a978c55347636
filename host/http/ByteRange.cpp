/*
 * Turns the text of a Range header into byte positions, in two steps. askedOf() checks the syntax
 * alone, and the two public functions read its result: parseByteRange() fits it to a known size,
 * while rangeStartOf() passes on what needs no size. Both therefore refuse the same malformed
 * headers.
 */
#include "http/ByteRange.h"

#include "http/HttpText.h"

#include <algorithm>
#include <charconv>

namespace {
// from_chars takes no sign or leading space for an unsigned value and reports overflow; the check
// on end refuses trailing text such as "12a".
bool number(std::string_view text, std::uint64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The single range a header names, as written: a suffix has no first byte, an open range no last.
struct Asked {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
};

std::optional<Asked> askedOf(std::string_view header)
{
    constexpr std::string_view prefix = "bytes=";
    header = withoutOws(header);
    if (header.substr(0, prefix.size()) != prefix || header.find(',') != std::string_view::npos)
        return std::nullopt;
    const std::string_view wanted = withoutOws(header.substr(prefix.size()));
    const std::size_t dash = wanted.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    Asked asked;
    std::uint64_t value = 0;
    if (dash > 0) {
        if (!number(wanted.substr(0, dash), value))
            return std::nullopt;
        asked.first = value;
    }
    if (dash + 1 < wanted.size()) {
        if (!number(wanted.substr(dash + 1), value))
            return std::nullopt;
        asked.last = value;
    }
    if (!asked.first && !asked.last)
        return std::nullopt; // "bytes=-"
    if (asked.first && asked.last && *asked.last < *asked.first)
        return std::nullopt; // not a valid range at all
    return asked;
}
} // namespace

ByteRange parseByteRange(std::string_view header, std::uint64_t size)
{
    const std::optional<Asked> asked = askedOf(header);
    if (!asked)
        return {};
    // askedOf() never returns both ends empty, so last is set here.
    if (!asked->first) {
        const std::uint64_t suffix = *asked->last;
        // An empty file has to stop here, or size - 1 below would wrap around.
        if (suffix == 0 || size == 0)
            return {ByteRange::Kind::Unsatisfiable};
        // Of 1000 bytes, a suffix of 300 gives 700 to 999, and one of 2000 gives 0 to 999.
        return {ByteRange::Kind::Part, suffix >= size ? 0 : size - suffix, size - 1};
    }
    if (*asked->first >= size)
        return {ByteRange::Kind::Unsatisfiable};
    // A last byte past the end is cut back: "900-5000" of 1000 bytes gives 900 to 999.
    return {ByteRange::Kind::Part, *asked->first, std::min(asked->last.value_or(size - 1), size - 1)};
}

std::optional<RangeStart> rangeStartOf(std::string_view header)
{
    const std::optional<Asked> asked = askedOf(header);
    if (!asked || !asked->first)
        return std::nullopt;
    return RangeStart{*asked->first, asked->last};
}
