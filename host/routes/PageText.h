#pragma once

#include "http/Answer.h"

#include <string>
#include <string_view>

struct Request;

// The language of the host's own pages: Chinese unless the browser prefers English.
enum class PageLanguage { Chinese, English };

// From Accept-Language: English when it ranks English above Chinese (by q, then by order), or names English and not
// Chinese; Chinese otherwise, and without the header.
PageLanguage pageLanguage(const char* acceptLanguage);
PageLanguage pageLanguage(const Request& request);

// The start of one of the host's pages, up to and with <body ...>: its language, its title, the page's style sheet and
// (with script) its script, under the public URL. bodyAttributes go into <body> as they are (escape their values).
std::string pageStart(PageLanguage language, std::string_view title, std::string_view publicUrl, bool script,
                      std::string_view bodyAttributes = {});

// An HTML answer of the host's: its body, and the strict headers every page of the host carries (a policy that loads
// only the host's own script, style sheet and images, no framing, no referrer to other sites), varied by the language
// asked for.
Answer pageAnswer(PageLanguage language, std::string body, std::string_view publicUrl, int status = 200);
