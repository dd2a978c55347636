#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The Windows client for one site: the generic portable zip with the site block of its exe filled in, so that a host
// hands out a client that uploads to it without a build. Nothing else in the zip or the exe changes.
namespace WindowsClient {
// Where the brenvast-windows package puts the generic zip.
inline constexpr const char* kGenericZip = "/usr/share/brenvast-windows/brenvast-windows-x64.zip";
// The exe inside the zip, found by this name.
inline constexpr std::string_view kExeEntry = "Brenvast/brenvast.exe";
// Bounds on what is read: a generic zip is a few tens of MiB and its exe a few MiB, and both are read whole. The exe's
// bound is on what it unpacks to, so that a small zip cannot make the host unpack hundreds of MiB at each change.
inline constexpr std::size_t kMaxZipBytes = 1024ULL * 1024 * 1024;
inline constexpr std::size_t kMaxExeBytes = 64ULL * 1024 * 1024;

// What goes into the block: the API base the endpoints hang off (scheme://host[:port][/prefix], no slash at the end)
// and the site's host[:port].
struct Site {
    std::string apiBase;
    std::string siteHost;
};

// The site for an API base (an http or https URL with a host, an optional port and an optional path prefix, and
// nothing else) and a site host (host[:port]; none: the API base's). Either the site or why the values are refused.
std::variant<Site, std::string> siteFor(std::string_view apiBase, std::optional<std::string_view> siteHost);

// Fills the site block of an exe in place; why not, when it holds no block or more than one.
std::optional<std::string> stampExecutable(std::string& exe, const Site& site);

struct StampedZip {
    std::string bytes;  // the stamped zip; empty when error is set
    std::string error;  // why the zip could not be stamped
    std::string digest; // SHA-256 of the generic zip, hex
};
// Reads the generic zip and returns it with its exe stamped: every other entry copied as it is.
StampedZip stampZip(const std::filesystem::path& genericZip, const Site& site);
} // namespace WindowsClient
