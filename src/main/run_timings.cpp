/*
 * Builds a run's durations in layers: the defaults of the timing structs, then the periods from
 * the miner configuration, then overrides in milliseconds from environment variables. An override
 * that is unset or unusable leaves the earlier layer's value in place. Variables are read through
 * a lookup function that the caller can supply, with the process environment as the fallback.
 */
#include "main/run_timings.hpp"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "utils/parse_number.hpp"

namespace zol {
namespace {

using std::chrono::milliseconds;

// Longer overrides are surely mistakes, and would overflow clock arithmetic
// when large enough.
constexpr std::uint64_t kLongestOverrideMs = 24ULL * 60 * 60 * 1000;

// Zero, text that parse_unsigned rejects and values above the limit are ignored without a message;
// 86400000, exactly one day, is still accepted.
void override_from(const EnvironmentLookup& environment, const char* name, milliseconds& duration) {
    const char* text = environment(name);
    if (text == nullptr)
        return;
    const auto value = parse_unsigned(std::string_view(text));
    if (!value || *value == 0 || *value > kLongestOverrideMs)
        return;
    duration = milliseconds(static_cast<milliseconds::rep>(*value));
}

// Calling an empty std::function throws std::bad_function_call, so an empty lookup is replaced
// here before override_from uses it.
EnvironmentLookup or_process_environment(const EnvironmentLookup& environment) {
    return environment ? environment : EnvironmentLookup([](const char* name) -> const char* {
        return std::getenv(name);
    });
}

}  // namespace

TunerTimings build_tuner_timings(const EnvironmentLookup& environment) {
    const EnvironmentLookup lookup = or_process_environment(environment);
    TunerTimings t;
    override_from(lookup, "ZOL_TEST_TUNE_SETTLE_MS", t.settle);
    override_from(lookup, "ZOL_TEST_TUNE_MEASURE_MS", t.measure);
    return t;
}

RunTimings build_run_timings(const MinerConfig& config, const EnvironmentLookup& environment) {
    RunTimings t;
    t.solo.stats_period = config.stats_period();
    t.solo.refresh_period = config.refresh_period();
    t.pool.stats_period = config.stats_period();
    t.monitor.status_period = config.stats_period();

    // Overrides must follow the assignments above, which would otherwise overwrite them with the
    // configured periods.
    const EnvironmentLookup lookup = or_process_environment(environment);
    override_from(lookup, "ZOL_TEST_STATS_MS", t.solo.stats_period);
    override_from(lookup, "ZOL_TEST_STATS_MS", t.pool.stats_period);
    override_from(lookup, "ZOL_TEST_STATS_MS", t.monitor.status_period);
    override_from(lookup, "ZOL_TEST_REFRESH_MS", t.solo.refresh_period);
    // Solo and pool mode get identical tuner timings, read through the same lookup as the other
    // overrides.
    t.solo.tuning = t.pool.tuning = build_tuner_timings(lookup);
    override_from(lookup, "ZOL_TEST_CONNECT_LIMIT_MS", t.pool.connect_limit);
    override_from(lookup, "ZOL_TEST_KEEPALIVE_MS", t.pool.keepalive_period);
    override_from(lookup, "ZOL_TEST_REPLY_TIMEOUT_MS", t.pool.client.reply_timeout);
    override_from(lookup, "ZOL_TEST_IDLE_LIMIT_MS", t.pool.client.idle_limit);
    override_from(lookup, "ZOL_TEST_WRITE_TIMEOUT_MS", t.pool.client.write_timeout);
    override_from(lookup, "ZOL_TEST_RECONNECT_DELAY_MS", t.supervisor.second);
    override_from(lookup, "ZOL_TEST_FIRST_POOL_RETRY_MS", t.pool.first_pool_retry);
    override_from(lookup, "ZOL_TEST_RECONNECT_BUDGET_MS", t.supervisor.give_up_after);
    override_from(lookup, "ZOL_TEST_STALL_LIMIT_MS", t.monitor.stall_limit);
    return t;
}

}  // namespace zol
