#pragma once

#include "Answer.h"

#include <cstdint>

class Metrics;
class Store;

// GET /healthz: {"status":"ok"} while the store can be written and read, else 503.
Answer health(Store& store);
// GET /metrics: the Prometheus text format.
Answer metricsPage(const Metrics& metrics, int fetchesRunning, std::uint64_t connectionsCut);
