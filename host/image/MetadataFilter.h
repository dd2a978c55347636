#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the filter made of an image: the same bytes, new bytes without the metadata, or a refusal.
struct FilteredImage {
    enum class Outcome { Unchanged, Stripped, Unreadable, TooFragmented };
    // A run of the filtered image's own bytes (valid as long as they are), or new bytes.
    struct Part {
        std::string_view kept;
        std::string added;
        std::string_view bytes() const { return added.empty() ? kept : std::string_view(added); }
    };
    // Past this many parts (runs kept between blocks left out, and new blocks) an image is TooFragmented: no camera
    // or editor comes near it, and each part costs memory while the image is filtered.
    static constexpr std::size_t kMaxParts = 16 * 1024;
    // Parts smaller than this are joined before they are handed on, so that a file of many small runs costs a few
    // writes and hash updates, not one per run.
    static constexpr std::size_t kWriteBlock = 256 * 1024;

    Outcome outcome = Outcome::Unchanged;
    // With Stripped only: the new image, in order, never joined here, since a copy of a large image costs more than
    // the filter's walk.
    std::vector<Part> parts;

    std::string joined() const;
    // Hands the new image on in order: parts of kWriteBlock bytes or more as they are, smaller ones joined into blocks
    // of about that size. False as soon as the sink says so.
    bool write(const std::function<bool(std::string_view)>& sink) const;
};

// Takes location and camera-identifying metadata out of a JPEG, PNG, WebP or GIF without decoding it. Only blocks
// known to be image data, or to change how its pixels look or move, are kept: in a JPEG the tables, frames, scans,
// JFIF, the ICC profile and Adobe's colour transform; in a PNG the critical chunks, transparency, colour (gAMA, cHRM,
// sRGB, iCCP, sBIT, cICP, mDCV, cLLI), pHYs, bKGD and animation; in a WebP the image, alpha, animation and ICC chunks;
// in a GIF the images, graphic control, looping and ICC extensions. Every other block (Exif, XMP, IPTC, comments,
// text, content credentials, maker segments, unknown chunks) goes, except that the Exif block is replaced by one that
// holds only the orientation. Kept blocks are copied as they are: pixels are never decoded or re-encoded.
//
// A file whose blocks the filter cannot follow to the end (a length past the end, a wrong signature, a block whose
// kind it does not know and may not leave out) is Unreadable, and the host refuses it: where the layout cannot be
// followed, neither can it be shown that no location hides further on, and readers of metadata are more lenient than
// any list of marks could foresee. A JPEG's entropy-coded data, which carries no lengths, may end early: every
// metadata segment comes before it.
FilteredImage filterMetadata(std::string_view image, std::string_view extension);

// Whether images of this type (the sniffer's extension) go through the filter; BMP has no room for such metadata, and
// PSD is stored as it comes.
bool filtersMetadata(std::string_view extension);
