#pragma once

#include <cstddef>
#include <string_view>

// Where the site a client uploads to sits in its executable: one fixed-size block that a host finds by its marker
// and rewrites, so that it can hand out a client for itself without a build. Plain C++, for the host's tools too.
// The layout is fixed: the marker NUL-padded to kMarkerSize, then each value as UTF-8, NUL-padded to its size (a
// value always ends in at least one NUL).
namespace SiteBlock {
inline constexpr std::string_view kMarker = "BRENVAST-SITE-BLOCK/1";
inline constexpr std::size_t kMarkerSize = 32;
inline constexpr std::size_t kApiBaseSize = 1024;
inline constexpr std::size_t kSiteHostSize = 256;

inline constexpr std::size_t kApiBaseOffset = kMarkerSize;
inline constexpr std::size_t kSiteHostOffset = kApiBaseOffset + kApiBaseSize;
inline constexpr std::size_t kSize = kSiteHostOffset + kSiteHostSize;
static_assert(kMarker.size() < kMarkerSize);
} // namespace SiteBlock
