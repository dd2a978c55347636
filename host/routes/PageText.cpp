#include "routes/PageText.h"

#include "http/HttpText.h"
#include "http/Request.h"
#include "routes/HtmlText.h"
#include "routes/PageFiles.h"

#include <charconv>
#include <strings.h>

namespace {
// A language range's weight, 0 to 1000 (q=0.5 is 500); a q that cannot be read counts as 0, as if the range were not
// there.
int weightOf(std::string_view parameters)
{
    constexpr int kFull = 1000;
    for (std::size_t start = 0; start < parameters.size();) {
        const std::size_t end = std::min(parameters.find(';', start), parameters.size());
        const std::string_view parameter = withoutOws(parameters.substr(start, end - start));
        start = end + 1;
        if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=')
            continue;
        double q = 0;
        const std::string_view value = parameter.substr(2);
        const auto [rest, fault] = std::from_chars(value.data(), value.data() + value.size(), q);
        if (fault != std::errc() || rest != value.data() + value.size() || q < 0 || q > 1)
            return 0;
        return static_cast<int>(q * kFull + 0.5);
    }
    return kFull;
}

bool isLanguage(std::string_view range, std::string_view primary)
{
    return range.size() >= primary.size() && ::strncasecmp(range.data(), primary.data(), primary.size()) == 0
           && (range.size() == primary.size() || range[primary.size()] == '-');
}
} // namespace

PageLanguage pageLanguage(const char* acceptLanguage)
{
    if (!acceptLanguage)
        return PageLanguage::Chinese;
    // Each language's highest weight and where it first stands with it; a tie goes to the one named first.
    struct Ranked {
        int weight = 0;
        std::size_t at = 0;
    } chinese, english;
    const std::string_view list(acceptLanguage);
    std::size_t index = 0;
    for (std::size_t start = 0; start <= list.size(); ++index) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string_view item = list.substr(start, end - start);
        start = end + 1;
        const std::size_t semicolon = std::min(item.find(';'), item.size());
        const std::string_view range = withoutOws(item.substr(0, semicolon));
        const int weight = weightOf(item.substr(std::min(semicolon + 1, item.size())));
        Ranked* language = isLanguage(range, "zh") ? &chinese : isLanguage(range, "en") ? &english : nullptr;
        if (language && weight > language->weight)
            *language = {weight, index};
    }
    const bool preferred = english.weight > chinese.weight
                           || (english.weight > 0 && english.weight == chinese.weight && english.at < chinese.at);
    return preferred ? PageLanguage::English : PageLanguage::Chinese;
}

PageLanguage pageLanguage(const Request& request)
{
    return pageLanguage(request.header("Accept-Language"));
}

std::string pageStart(PageLanguage language, std::string_view title, std::string_view publicUrl, bool script,
                      std::string_view bodyAttributes)
{
    const std::string base = htmlEscaped(publicUrl);
    std::string page = language == PageLanguage::English ? "<!doctype html>\n<html lang=\"en\">"
                                                         : "<!doctype html>\n<html lang=\"zh-CN\">";
    page += "<head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>";
    page += htmlEscaped(title);
    page += "</title>\n<link rel=\"stylesheet\" href=\"" + base + std::string(PageFiles::kStylePath) + "\">\n";
    if (script)
        page += "<script src=\"" + base + std::string(PageFiles::kScriptPath) + "\" defer></script>\n<script src=\""
                + base + std::string(PageFiles::kAccountPath) + "\" defer></script>\n";
    page += "</head>\n<body";
    if (!bodyAttributes.empty())
        page += " " + std::string(bodyAttributes);
    page += ">\n";
    return page;
}

Answer pageAnswer(PageLanguage language, std::string body, std::string_view publicUrl, int status)
{
    // The public URL's origin, where the page's files, images and endpoints are: the page itself may have been reached
    // by another name (its own 'self'), and then still loads them to say where to go instead.
    const std::size_t scheme = publicUrl.find("://");
    const std::size_t path = publicUrl.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    const std::string origin(publicUrl.substr(0, path));
    const std::string sources = "'self' " + origin;
    Answer answer;
    answer.status = status;
    answer.contentType = "text/html; charset=utf-8";
    // Only the host's own files run or style the page, and it posts only to the host; images are the host's. No page
    // of another site may frame it (clickjacking of the delete buttons), and its links, delete links among them, are
    // not passed on to another site as a referrer. A form's POST still names its origin, which "no-referrer" would
    // turn into "null" and the upload into a refused one.
    answer.headers = {
        {"Content-Security-Policy", "default-src 'none'; script-src " + sources + "; style-src " + sources
                                        + "; img-src " + sources + "; connect-src " + sources + "; form-action "
                                        + sources + "; base-uri 'none'; frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "same-origin"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
        {"Vary", "Accept-Language"},
        {"Content-Language", language == PageLanguage::English ? "en" : "zh-CN"},
    };
    answer.body = std::move(body);
    return answer;
}
