#pragma once
// Pool mode's outer loop: runs one pool-mode run after another and reconnects
// after lost or failed connections, with a growing delay, for a limited time.

#include <chrono>
#include <cstdint>
#include <functional>

#include "cli/miner_config.hpp"
#include "monitor/telemetry.hpp"
#include "pool/pool_miner.hpp"
#include "utils/result.hpp"
#include "utils/run_stop.hpp"
#include "utils/runtime.hpp"
#include "utils/stop_signal.hpp"

namespace zol {

struct SupervisorTimings {
    // Wait before reconnection attempt n: min(n * delay_step_secs, max_delay_secs)
    // seconds, each second lasting `second`.
    std::uint64_t delay_step_secs = 5;
    std::uint64_t max_delay_secs = 30;
    std::chrono::milliseconds second{1000};
    // Reconnecting stops once this much time has passed since the first
    // failure of an outage.
    std::chrono::milliseconds give_up_after{std::chrono::seconds(600)};
};

// How the supervisor reads the time and waits; replaced in tests. `sleep`
// returns early once `shutdown` stops.
struct SupervisorClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds, const RunStop& shutdown)> sleep;
    static SupervisorClock real();
};

// What the supervisor does after a run that failed with an error of a kind.
enum class RunVerdict {
    Stop,   // the user stopped the miner: end with success
    Retry,  // the connection failed: reconnect after a delay, within the budget
    Fatal,  // end at once with the error
};
// `mined_before`: an earlier run of this process logged in and mined. A pool
// that took our login then and refuses it now is busy or restarting, which
// is worth waiting for; a login refused at the first connection is a wrong
// setting.
RunVerdict verdict_for(ErrorKind kind, bool mined_before);

// One pool-mode run. It sets `mining_started` once it has logged in and
// received its first job; a failure after that starts a new outage, with a
// fresh budget and delay sequence.
using PoolRun = std::function<Result<void>(bool& mining_started)>;

// Runs `run` until it succeeds, fails for a reason other than the connection,
// or the reconnection budget of an outage is used up. `shutdown` is looked at
// before each run and ends a back-off wait at once.
Result<void> supervise_pool_runs(const PoolRun& run, const RunStop& shutdown,
                                 const SupervisorTimings& timings, const SupervisorClock& clock);

// Pool mode: Stratum over TCP on the calling (main) thread, reconnecting after
// lost connections, until `stop` or an error that reconnecting cannot mend.
Result<void> run_pool_supervisor(MinerConfig config, const PoolTimings& timings,
                                 const SupervisorTimings& supervisor, Runtime& runtime,
                                 StopSignal& stop, std::shared_ptr<monitor::Telemetry> telemetry);

}  // namespace zol
