#pragma once

#include "http/Route.h"

#include <string_view>

class Access;

// GET /page/page.js, /page/account.js and /page/page.css: the front page's script and style sheet (host/page/), built
// into the host so that it needs no files beside it.
class PageFiles : public Route {
public:
    static constexpr std::string_view kScriptPath = "/page/page.js";
    static constexpr std::string_view kStylePath = "/page/page.css";
    // The account part, apart from the page's own script: it does nothing on a host without logins.
    static constexpr std::string_view kAccountPath = "/page/account.js";

    explicit PageFiles(const Access& access);

    bool matches(const Request& request) const override;
    std::optional<Answer> finish(Request& request) override;

private:
    const Access& m_access;
};
