#pragma once
// The two mining modes. Each runs on the calling (main) thread until mining
// ends, using the run time for its asynchronous tasks, with the durations
// built at start-up. Both feed the process's telemetry record.

#include "cli/miner_config.hpp"
#include "main/run_timings.hpp"
#include "monitor/telemetry.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"

namespace zol {

// Solo mode: JSON-RPC to a node.
Result<void> run_solo_mode(MinerConfig config, const RunTimings& timings, Runtime& runtime,
                           std::shared_ptr<monitor::Telemetry> telemetry);

// Pool mode: Stratum over TCP, reconnecting after lost connections.
Result<void> run_pool_supervisor(MinerConfig config, const RunTimings& timings, Runtime& runtime,
                                 std::shared_ptr<monitor::Telemetry> telemetry);

}  // namespace zol
