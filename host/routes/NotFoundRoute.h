#pragma once

#include "http/Route.h"

#include <string_view>
#include <vector>

class Access;

// The table's last row, for what no other row took: 405 on a path that takes POSTs only, 404 elsewhere.
class NotFoundRoute : public Route {
public:
    NotFoundRoute(const Access& access, std::vector<std::string_view> postOnlyPaths);

    bool matches(const Request&) const override { return true; }
    std::optional<Answer> finish(Request& request) override;

private:
    const Access& m_access;
    const std::vector<std::string_view> m_postOnlyPaths;
};
