#pragma once

#include "http/Route.h"

class Access;
class Server;
class Thumbnails;

// GET /metrics, for the networks that may read it: the Prometheus text format.
class MetricsRoute : public Route {
public:
    MetricsRoute(const Server& server, const Thumbnails& thumbnails, const Access& access);

    bool matches(const Request& request) const override;
    std::optional<Answer> finish(Request& request) override;

private:
    const Server& m_server;
    const Thumbnails& m_thumbnails;
    const Access& m_access;
};
