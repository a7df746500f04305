#pragma once
// The snapshot in the Prometheus text exposition format (version 0.0.4).

#include <string>

#include "monitor/telemetry.hpp"

namespace zol::monitor {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const Snapshot& snapshot);

}  // namespace zol::monitor
