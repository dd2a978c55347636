#pragma once

#include <string>
#include <string_view>
#include <variant>

// An http or https address that links or a client are built on: a scheme, a host, an optional port and an optional
// path prefix, nothing else (no login, query or fragment, which would end up in every link).
struct SiteUrl {
    std::string scheme;
    std::string authority; // host[:port]
    std::string path;      // "" or "/prefix", without a trailing slash: endpoints are appended to it
    std::string host;      // the host alone, as a request's Host names it; an IPv6 address in brackets

    std::string text() const { return scheme + "://" + authority + path; }
};

// The address, or why it is not one, in words that name what is wrong.
std::variant<SiteUrl, std::string> parseSiteUrl(std::string_view text);
