#pragma once

// Which route answered a request, as the metrics count it.
enum class RequestRoute { Upload, Image, Front, Health, Metrics, Other };
