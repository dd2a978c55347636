#pragma once

#include "http/Route.h"
#include "store/HealthProbe.h"

class Access;
class Store;

// GET /healthz: {"status":"ok"} while the store can be written and read, else 503.
class HealthRoute : public Route {
public:
    // Checks the store once before it returns, so that the first answer is a real one.
    HealthRoute(Store& store, const Access& access);

    bool matches(const Request& request) const override;
    std::optional<Answer> finish(Request& request) override;

private:
    HealthProbe m_probe;
    const Access& m_access;
};
