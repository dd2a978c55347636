#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

// What a Range header asks of a file of a given size.
struct ByteRange {
    enum class Kind {
        Whole,         // no usable single range: send the whole file
        Part,          // send [first, last]
        Unsatisfiable, // a well-formed range that lies outside the file: 416
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// Reads "bytes=first-last", "bytes=first-" or "bytes=-suffix". Several ranges, other units and anything malformed
// give Whole, which the standard allows a server to answer with the whole file.
ByteRange parseByteRange(std::string_view header, std::uint64_t size);

// What such a header asks for before the file's size is known: its first byte, and its last when it names one.
// Nothing for a suffix, whose first byte depends on the size, nor for what would be answered with the whole file.
struct RangeStart {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};
std::optional<RangeStart> rangeStartOf(std::string_view header);
