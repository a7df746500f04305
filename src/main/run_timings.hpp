#pragma once
// Every duration of a run, built once at start-up: the defaults, then the
// configured intervals, then the hidden overrides of the test suite.
//
// Test overrides (environment, whole milliseconds from 1 to 86400000; unset,
// empty, malformed or out-of-range values keep the configured value). They
// let end-to-end tests run in seconds and are not meant for users:
//   ZOL_TEST_STATS_MS             statistics table, both modes
//   ZOL_TEST_REFRESH_MS           solo template refresh
//   ZOL_TEST_TUNE_SETTLE_MS       --intensity auto: settling time of a trial
//   ZOL_TEST_TUNE_MEASURE_MS      --intensity auto: measured time of a trial
//   ZOL_TEST_CONNECT_LIMIT_MS     pool: whole connect-and-login attempt
//   ZOL_TEST_KEEPALIVE_MS         pool: keep-alive period
//   ZOL_TEST_REPLY_TIMEOUT_MS     pool: wait for a reply
//   ZOL_TEST_IDLE_LIMIT_MS        pool: silence after which the connection is lost
//   ZOL_TEST_WRITE_TIMEOUT_MS     pool: limit of one write
//   ZOL_TEST_RECONNECT_DELAY_MS   pool: real length of one second of back-off
//   ZOL_TEST_RECONNECT_BUDGET_MS  pool: reconnection budget of an outage
//   ZOL_TEST_STALL_LIMIT_MS       a hashing thread without a finished batch this long stalls the
//   run
//   ZOL_TEST_FIRST_POOL_RETRY_MS  pool: period of tries of the first pool while on a backup

#include <functional>

#include "cli/miner_config.hpp"
#include "monitor/monitor_thread.hpp"
#include "pool/pool_miner.hpp"
#include "pool/pool_supervisor.hpp"
#include "solo/solo_miner.hpp"

namespace zol {

struct RunTimings {
    SoloTimings solo;
    PoolTimings pool;  // includes the Stratum client's own limits
    SupervisorTimings supervisor;
    // Rate sampling, the stall watchdog and the service manager's status line.
    monitor::MonitorTimings monitor;
};

// Looks up an environment variable: its value, or null when it is unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The tuner's durations: the defaults, then the test overrides.
TunerTimings build_tuner_timings(const EnvironmentLookup& environment = nullptr);

// The defaults with `config`'s statistics and refresh intervals, then the
// test overrides found through `environment` (the process environment when
// not given). The only reader of the overrides.
RunTimings build_run_timings(const MinerConfig& config,
                             const EnvironmentLookup& environment = nullptr);

}  // namespace zol
