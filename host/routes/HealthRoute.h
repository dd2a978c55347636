#pragma once

#include "http/Answer.h"

#include <cstdint>

class HealthProbe;
class Metrics;

// GET /healthz: {"status":"ok"} while the store can be written and read, else 503.
Answer health(HealthProbe& probe);
// GET /metrics: the Prometheus text format.
Answer metricsPage(const Metrics& metrics, int fetchesRunning, std::uint64_t connectionsCut);
