#pragma once
// The snapshot as the JSON document of /api/summary (its schema is in the
// README).

#include <nlohmann/json.hpp>

#include "monitor/telemetry.hpp"

namespace zol::monitor {

nlohmann::json summary_json(const Snapshot& snapshot);

}  // namespace zol::monitor
