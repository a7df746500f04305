#pragma once
// Solo mode: JSON-RPC to a node, on the calling (main) thread until mining
// ends, with the run time for its asynchronous tasks.

#include <memory>

#include "cli/miner_config.hpp"
#include "monitor/telemetry.hpp"
#include "solo/solo_miner.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"
#include "utils/stop_signal.hpp"

namespace zol {

Result<void> run_solo_mode(MinerConfig config, const SoloTimings& timings, Runtime& runtime,
                           StopSignal& stop, std::shared_ptr<monitor::Telemetry> telemetry);

}  // namespace zol
