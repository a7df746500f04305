#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "log_capture.hpp"
#include "main/pool_supervisor.hpp"
#include "miner_process.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;

// A clock that only moves when the supervisor sleeps or a test advances it.
struct FakeTime {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::int64_t> sleeps_secs;

    SupervisorClock clock() {
        return SupervisorClock{
            [this] { return now; },
            [this](milliseconds d) {
                sleeps_secs.push_back(std::chrono::duration_cast<seconds>(d).count());
                now += d;
            },
        };
    }
};

constexpr const char* kRefused =
    "Failed to connect to Stratum pool: Connection refused (os error 111)";

TEST(ConnectionFailureWords, MatchCaseSensitiveSubstrings) {
    const std::pair<const char*, bool> cases[] = {
        {"Connection to pool lost", true},
        {"Failed to connect to Stratum pool: connection timed out", true},
        {"Connection timeout after 15 seconds", true},
        {"stream closed", true},
        {"Connection refused (os error 111)", true},
        {"Invalid port number", false},
        {"Failed to receive response", false},
        {"CONNECTION LOST", false},
        {"Empty block blob", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(is_connection_failure(text), expected) << text;
    }
}

TEST(PoolSupervisor, RetriesWithGrowingDelaysAndGivesUpAfterTheBudget) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    std::atomic<bool> shutdown{false};
    int runs = 0;
    auto result = supervise_pool_runs(
        [&]() -> Result<void> {
            ++runs;
            return make_error(kRefused);
        },
        shutdown, SupervisorTimings{}, time.clock());

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Failed to reconnect to pool after 10 minutes");
    // 5, 10, ..., 25, then 30 s until 615 s have passed: the 24th failure gives up.
    std::vector<std::int64_t> expected{5, 10, 15, 20, 25};
    expected.resize(23, 30);
    EXPECT_EQ(time.sleeps_secs, expected);
    EXPECT_EQ(runs, 24);

    const std::string text = logs.text();
    EXPECT_EQ(test::count_of(text, std::string("E ❌ Initial connection failed: ") + kRefused), 1u);
    EXPECT_EQ(test::count_of(text, std::string("W ⚠️  Connection lost: ") + kRefused), 22u);
    EXPECT_THAT(text, HasSubstr("I 🔄 Reconnecting in 5 seconds... (attempt 1, 600s remaining "
                                "until timeout)\nI 🔌 Reconnecting to pool...\n"));
    EXPECT_THAT(text, HasSubstr("Reconnecting in 10 seconds... (attempt 2, 595s remaining"));
    EXPECT_THAT(text, HasSubstr("Reconnecting in 30 seconds... (attempt 23, 15s remaining"));
    EXPECT_THAT(text,
                HasSubstr("E ❌ Failed to reconnect after 615 seconds (10 minutes). Giving up.\n"));
    EXPECT_THAT(text, Not(HasSubstr("Mining stopped by user")));
}

TEST(PoolSupervisor, FatalErrorEndsAtOnce) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    std::atomic<bool> shutdown{false};
    int runs = 0;
    auto result = supervise_pool_runs(
        [&]() -> Result<void> {
            ++runs;
            return make_error("Invalid port number");
        },
        shutdown, SupervisorTimings{}, time.clock());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Invalid port number");
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(time.sleeps_secs.empty());
    EXPECT_EQ(logs.text(), "E ❌ Fatal error: Invalid port number\n");
}

TEST(PoolSupervisor, SuccessfulRunMeansStoppedByUser) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    std::atomic<bool> shutdown{false};
    auto result = supervise_pool_runs([] { return Result<void>{}; }, shutdown, SupervisorTimings{},
                                      time.clock());
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(logs.text(), "I Mining stopped by user\n");
}

TEST(PoolSupervisor, CtrlCDuringBackOffFinishesTheWaitThenStops) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    std::atomic<bool> shutdown{false};
    int runs = 0;
    auto result = supervise_pool_runs(
        [&]() -> Result<void> {
            ++runs;
            shutdown = true;  // Ctrl+C arrives as the connection is lost
            return make_error("Connection to pool lost");
        },
        shutdown, SupervisorTimings{}, time.clock());
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(time.sleeps_secs, std::vector<std::int64_t>{5});
    EXPECT_THAT(logs.text(), HasSubstr("I 🔌 Reconnecting to pool...\nI Mining stopped by user\n"));
}

TEST(PoolSupervisor, BudgetCountsFromTheFirstFailureEvenAfterLongMining) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    std::atomic<bool> shutdown{false};
    int runs = 0;
    auto result = supervise_pool_runs(
        [&]() -> Result<void> {
            if (++runs == 2)
                time.now += std::chrono::hours(3);  // mined for hours
            return make_error("Connection to pool lost");
        },
        shutdown, SupervisorTimings{}, time.clock());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Failed to reconnect to pool after 10 minutes");
    EXPECT_EQ(runs, 2);
    EXPECT_THAT(logs.text(), HasSubstr("Failed to reconnect after 10805 seconds"));
}

TEST(PoolSupervisor, ScaledTimingsKeepTheNominalSeconds) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    std::atomic<bool> shutdown{false};
    SupervisorTimings timings;
    timings.second = milliseconds(2);
    int runs = 0;
    auto result = supervise_pool_runs(
        [&]() -> Result<void> {
            if (++runs == 3)
                return {};
            return make_error("Connection to pool lost");
        },
        shutdown, timings, time.clock());
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(time.now.time_since_epoch(), milliseconds(30));  // 5 + 10 "seconds" of 2 ms
    EXPECT_THAT(logs.text(), HasSubstr("Reconnecting in 10 seconds... (attempt 2"));
}

}  // namespace
}  // namespace zol
