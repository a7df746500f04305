// The durations of a run: the configured intervals, then the test overrides.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main/run_timings.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Case {
    const char* name;
    std::optional<std::uint64_t> stats_interval;
    std::optional<std::uint64_t> refresh_interval;
    std::map<std::string, std::string> environment;
    milliseconds solo_stats, pool_stats, refresh;
};

TEST(RunTimings, ConfiguredIntervalsThenTestOverrides) {
    const std::vector<Case> cases = {
        {"defaults", {}, {}, {}, 30s, 30s, 5s},
        {"configured", 2, 7, {}, 2s, 2s, 7s},
        {"overrides win",
         2,
         7,
         {{"ZOL_TEST_STATS_MS", "500"}, {"ZOL_TEST_REFRESH_MS", "200"}},
         500ms,
         500ms,
         200ms},
        {"unusable overrides ignored",
         2,
         7,
         {{"ZOL_TEST_STATS_MS", "0"}, {"ZOL_TEST_REFRESH_MS", "-5"}},
         2s,
         2s,
         7s},
        {"malformed overrides ignored",
         {},
         {},
         {{"ZOL_TEST_STATS_MS", "1.5"}, {"ZOL_TEST_REFRESH_MS", ""}},
         30s,
         30s,
         5s},
        {"absurd override ignored",
         {},
         {},
         {{"ZOL_TEST_STATS_MS", "99999999999999999"}},
         30s,
         30s,
         5s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MinerConfig config;
        config.stats_interval = c.stats_interval;
        config.refresh_interval = c.refresh_interval;
        const RunTimings t = build_run_timings(config, [&](const char* name) -> const char* {
            auto it = c.environment.find(name);
            return it == c.environment.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(t.solo.stats_period, c.solo_stats);
        EXPECT_EQ(t.pool.stats_period, c.pool_stats);
        EXPECT_EQ(t.solo.refresh_period, c.refresh);
        // The service manager's status line follows the statistics period.
        EXPECT_EQ(t.monitor.status_period, c.pool_stats);
    }
}

// Each pool, supervisor and watchdog override reaches its own duration and no other.
TEST(RunTimings, EachPoolOverrideSetsItsDuration) {
    struct Override {
        const char* variable;
        milliseconds (*get)(const RunTimings&);
    };
    const std::vector<Override> overrides = {
        {"ZOL_TEST_CONNECT_LIMIT_MS", [](const RunTimings& t) { return t.pool.connect_limit; }},
        {"ZOL_TEST_KEEPALIVE_MS", [](const RunTimings& t) { return t.pool.keepalive_period; }},
        {"ZOL_TEST_REPLY_TIMEOUT_MS",
         [](const RunTimings& t) { return t.pool.client.reply_timeout; }},
        {"ZOL_TEST_IDLE_LIMIT_MS", [](const RunTimings& t) { return t.pool.client.idle_limit; }},
        {"ZOL_TEST_WRITE_TIMEOUT_MS",
         [](const RunTimings& t) { return t.pool.client.write_timeout; }},
        {"ZOL_TEST_RECONNECT_DELAY_MS", [](const RunTimings& t) { return t.supervisor.second; }},
        {"ZOL_TEST_RECONNECT_BUDGET_MS",
         [](const RunTimings& t) { return t.supervisor.give_up_after; }},
        {"ZOL_TEST_STALL_LIMIT_MS", [](const RunTimings& t) { return t.monitor.stall_limit; }},
    };
    const RunTimings defaults =
        build_run_timings(MinerConfig{}, [](const char*) -> const char* { return nullptr; });
    for (const Override& o : overrides) {
        SCOPED_TRACE(o.variable);
        const RunTimings t = build_run_timings(MinerConfig{}, [&](const char* name) {
            return std::string(name) == o.variable ? "1234" : nullptr;
        });
        EXPECT_EQ(o.get(t), 1234ms);
        for (const Override& other : overrides) {
            if (&other != &o) {
                EXPECT_EQ(other.get(t), other.get(defaults)) << other.variable;
            }
        }
    }
}

}  // namespace
}  // namespace zol
