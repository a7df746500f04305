#pragma once
// Connects a run's RandomX set-up to the process's telemetry record: seed
// changes pause the stall watchdog, and every rebuild reports the mode in use
// and its duration.

#include <memory>

#include "monitor/telemetry.hpp"
#include "pow/randomx_options.hpp"

namespace zol {

// `options` with its hooks feeding `telemetry` (unchanged when it is null).
RandomXOptions with_telemetry(RandomXOptions options,
                              const std::shared_ptr<monitor::Telemetry>& telemetry);

}  // namespace zol
