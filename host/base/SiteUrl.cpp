/*
 * Checks a configured address and splits it into the parts that links are built from. The raw text
 * is checked first, for what libcurl would accept or drop without a word; then libcurl parses it
 * and each part that a SiteUrl can't hold is refused with its own message. What is left becomes
 * the result.
 */
#include "base/SiteUrl.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace {
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies the part, since libcurl allocates the text and it must go back through curl_free. A part
// the URL lacks comes back as nothing.
std::optional<std::string> part(CURLU* url, CURLUPart which)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}
} // namespace

std::variant<SiteUrl, std::string> parseSiteUrl(std::string_view text)
{
    // Compared as unsigned, or bytes from 0x80 up would count as negative where char is signed,
    // and be refused as control characters.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
        return std::string("it may hold no spaces or control characters");
    // Written out with exactly two slashes: libcurl takes one or three as well, which no link may have.
    const bool https = text.substr(0, 8) == "https://";
    // The scheme is known to be there by the time substr looks past it, so its start never lies
    // beyond the text, which would throw.
    if ((!https && text.substr(0, 7) != "http://") || text.substr(https ? 8 : 7, 1) == "/")
        return std::string("it must be an http:// or https:// URL");
    const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return std::string("out of memory");
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return std::string("it is not a URL");
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) || part(url.get(), CURLUPART_OPTIONS)
        || text.find('@') != std::string_view::npos)
        return std::string("it may not hold a user name or password");
    // An empty query or fragment ("?", "#") is not a part to libcurl, but would still end up in every link.
    if (part(url.get(), CURLUPART_QUERY) || text.find('?') != std::string_view::npos)
        return std::string("it may not hold a query (?...)");
    if (part(url.get(), CURLUPART_FRAGMENT) || text.find('#') != std::string_view::npos)
        return std::string("it may not hold a fragment (#...)");
    if (part(url.get(), CURLUPART_ZONEID))
        return std::string("it may not hold a zone id");
    const std::optional<std::string> host = part(url.get(), CURLUPART_HOST);
    if (!host || host->empty())
        return std::string("it names no host");
    const std::optional<std::string> port = part(url.get(), CURLUPART_PORT);
    // The port is there only when the address names one, since libcurl is not asked for the
    // scheme's default.
    SiteUrl site{https ? "https" : "http", *host + (port ? ":" + *port : ""),
                 part(url.get(), CURLUPART_PATH).value_or(""), *host};
    while (!site.path.empty() && site.path.back() == '/')
        site.path.pop_back();
    return site;
}
