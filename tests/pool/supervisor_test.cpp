/*
 * Drives supervise_pool_runs with scripted runs and a fake clock, so ten minutes of back-off take
 * no real time. A run returns success or an error; verdict_for maps the error's kind to a verdict,
 * and the supervisor waits and retries, ends with the error, or stops. A run sets its bool
 * argument to report that mining began, which restarts delays and budget and makes a later refused
 * login worth retrying. Run counts, recorded sleeps and log text together fix the schedule.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "pool/pool_supervisor.hpp"
#include "support/log_capture.hpp"
#include "support/miner_process.hpp"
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
    // Whole seconds, rounded down, so a sleep scaled to milliseconds is recorded as 0.
    std::vector<std::int64_t> sleeps_secs;

    // The returned functions hold a pointer to this object, so it must outlive the supervisor call
    // and not move. The sleep ignores its RunStop argument: a stop requested beforehand still
    // costs the full delay here.
    SupervisorClock clock() {
        return SupervisorClock{
            [this] { return now; },
            [this](milliseconds d, const RunStop&) {
                sleeps_secs.push_back(std::chrono::duration_cast<seconds>(d).count());
                now += d;
            },
        };
    }
};

constexpr const char* kRefused =
    "Failed to connect to Stratum pool: Connection refused (os error 111)";

Error refused() {
    return make_error(kRefused, ErrorKind::Transport);
}

Error lost() {
    return make_error("Connection to pool lost", ErrorKind::Transport);
}

// The supervisor decides on the kind of the error a run ends with, whatever
// its words say.
TEST(PoolSupervisor, DecidesOnTheKindOfTheError) {
    // Matching on the words would go wrong here: "connection closed in the engine" has no
    // transport kind and is fatal, while "Connection timeout after 15 seconds" is of kind Stopped
    // and ends the miner without an error.
    struct Case {
        Error error;
        RunVerdict verdict;
        std::size_t runs;
        bool ok;
    };
    const Case cases[] = {
        {make_error("Failed to receive response", ErrorKind::Transport), RunVerdict::Retry, 3,
         true},
        {make_error("Failed to send request: Broken pipe (os error 32)", ErrorKind::Transport),
         RunVerdict::Retry, 3, true},
        {make_error("Failed to connect to Stratum pool: Network is unreachable (os error 101)",
                    ErrorKind::Transport),
         RunVerdict::Retry, 3, true},
        {make_error("Failed to resolve address: failed to lookup address information: "
                    "Temporary failure in name resolution",
                    ErrorKind::Transport),
         RunVerdict::Retry, 3, true},
        {make_error("Invalid port number", ErrorKind::Configuration), RunVerdict::Fatal, 1, false},
        {make_error("Login failed: Object {}", ErrorKind::Refused), RunVerdict::Fatal, 1, false},
        {make_error("Invalid login response", ErrorKind::Protocol), RunVerdict::Fatal, 1, false},
        {make_error("connection closed in the engine"), RunVerdict::Fatal, 1, false},
        {make_error("Connection timeout after 15 seconds", ErrorKind::Stopped), RunVerdict::Stop, 1,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message);
        EXPECT_EQ(verdict_for(c.error.kind, /*mined_before=*/false), c.verdict);
        test::LogCapture logs(log::miner());
        FakeTime time;
        RunStop shutdown;
        std::size_t runs = 0;
        // Fails twice with the error, then the user stops the miner.
        auto result = supervise_pool_runs(
            [&](bool&) -> Result<void> {
                if (++runs == 3)
                    return {};
                return c.error;
            },
            shutdown, SupervisorTimings{}, time.clock());
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(result.ok(), c.ok);
        if (c.verdict == RunVerdict::Fatal) {
            EXPECT_EQ(result.error().message, c.error.message);
            // The whole log is compared, so a fatal error is reported once and no reconnect is
            // announced.
            EXPECT_EQ(logs.text(), "E ❌ Fatal error: " + c.error.message + "\n");
        }
        // Two failures cause two waits; the third run succeeds and ends the loop without another.
        if (c.verdict == RunVerdict::Retry)
            EXPECT_EQ(time.sleeps_secs, (std::vector<std::int64_t>{5, 10}));
        else
            EXPECT_TRUE(time.sleeps_secs.empty());
    }
}

// Only a refused login changes its verdict once a run has mined: the pool
// knew us, so a refusal now ("Server busy, try later") is worth waiting out.
TEST(PoolSupervisor, VerdictsBeforeAndAfterARunThatMined) {
    struct Case {
        ErrorKind kind;
        RunVerdict first_connection;
        RunVerdict after_mining;
    };
    const Case cases[] = {
        {ErrorKind::Transport, RunVerdict::Retry, RunVerdict::Retry},
        {ErrorKind::Refused, RunVerdict::Fatal, RunVerdict::Retry},
        {ErrorKind::Protocol, RunVerdict::Fatal, RunVerdict::Fatal},
        {ErrorKind::Configuration, RunVerdict::Fatal, RunVerdict::Fatal},
        {ErrorKind::Other, RunVerdict::Fatal, RunVerdict::Fatal},
        {ErrorKind::Stopped, RunVerdict::Stop, RunVerdict::Stop},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict_for(c.kind, false), c.first_connection) << static_cast<int>(c.kind);
        EXPECT_EQ(verdict_for(c.kind, true), c.after_mining) << static_cast<int>(c.kind);
    }
}

// Runs 2 and 3 leave mining_started untouched, yet their refusals are retried, so the supervisor
// has to remember that run 1 mined. The refusals do not reset the back-off either: 5 s follow run
// 1, then 10 and 15.
TEST(PoolSupervisor, ALoginRefusedAfterARunThatMinedIsRetriedWithinTheBudget) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    RunStop shutdown;
    const Error busy = make_error(R"(Login failed: {"code":-1,"message":"Server busy, try later"})",
                                  ErrorKind::Refused);
    int runs = 0;
    // Mines, loses the connection, is refused twice, then mines again until
    // the user stops it.
    auto result = supervise_pool_runs(
        [&](bool& mining_started) -> Result<void> {
            switch (++runs) {
                case 1:
                    mining_started = true;
                    return lost();
                case 2:
                case 3:
                    return busy;
                default:
                    return {};
            }
        },
        shutdown, SupervisorTimings{}, time.clock());
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(time.sleeps_secs, (std::vector<std::int64_t>{5, 10, 15}));
    EXPECT_THAT(logs.text(), HasSubstr("W ⚠️  Connection lost: " + busy.message));
}

// After 22 waits, 75 + 17 * 30 = 585 s have passed, still under the 600 s budget, so a full 30 s
// wait follows although 15 s remain. The budget is checked when a run fails and does not shorten a
// wait, which is why the end comes at 615 s.
TEST(PoolSupervisor, RetriesWithGrowingDelaysAndGivesUpAfterTheBudget) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    RunStop shutdown;
    int runs = 0;
    auto result = supervise_pool_runs(
        [&](bool&) -> Result<void> {
            ++runs;
            return refused();
        },
        shutdown, SupervisorTimings{}, time.clock());

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Failed to reconnect to pool after 10 minutes");
    // 5, 10, ..., 25, then 30 s until 615 s have passed: the 24th failure gives up.
    std::vector<std::int64_t> expected{5, 10, 15, 20, 25};
    // Appends 18 values of 30 to the first five, 23 waits in all: 75 + 540 = 615.
    expected.resize(23, 30);
    EXPECT_EQ(time.sleeps_secs, expected);
    EXPECT_EQ(runs, 24);

    const std::string text = logs.text();
    // The 24 failures split into the initial one, 22 logged as lost connections, and the last,
    // which logs the give-up line instead.
    EXPECT_EQ(test::count_of(text, std::string("E ❌ Initial connection failed: ") + kRefused), 1u);
    EXPECT_EQ(test::count_of(text, std::string("W ⚠️  Connection lost: ") + kRefused), 22u);
    // The remaining time is worked out before the wait, so attempt 1 shows the full 600 s and
    // attempt 2, after 5 s, shows 595.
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
    RunStop shutdown;
    int runs = 0;
    auto result = supervise_pool_runs(
        [&](bool&) -> Result<void> {
            ++runs;
            return make_error("Invalid port number", ErrorKind::Configuration);
        },
        shutdown, SupervisorTimings{}, time.clock());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Invalid port number");
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(time.sleeps_secs.empty());
    EXPECT_EQ(logs.text(), "E ❌ Fatal error: Invalid port number\n");
}

// A run that returns success is taken as the user's stop, although shutdown was not requested
// here: the run's result alone decides.
TEST(PoolSupervisor, SuccessfulRunMeansStoppedByUser) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    RunStop shutdown;
    auto result = supervise_pool_runs([](bool&) { return Result<void>{}; }, shutdown,
                                      SupervisorTimings{}, time.clock());
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(logs.text(), "I Mining stopped by user\n");
}

// The stop takes effect after the wait and before the next run: the wait is entered and the
// reconnect line logged, but the run count stays at 1. The outcome is success although the last
// run returned an error.
TEST(PoolSupervisor, CtrlCDuringBackOffStopsWithoutANewRun) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    RunStop shutdown;
    int runs = 0;
    auto result = supervise_pool_runs(
        [&](bool&) -> Result<void> {
            ++runs;
            shutdown.request();  // Ctrl+C arrives as the connection is lost
            return lost();
        },
        shutdown, SupervisorTimings{}, time.clock());
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(time.sleeps_secs, std::vector<std::int64_t>{5});
    EXPECT_THAT(logs.text(), HasSubstr("I 🔌 Reconnecting to pool...\nI Mining stopped by user\n"));
}

// Run 2 reports mining, so its failure opens a new outage: attempt 1, a 5 s wait, 600 s remaining.
// Runs 3 and 4 do not, and their waits grow to 10 and 15 s. Had the flag from run 2 stayed set for
// them, each would have started again at 5.
TEST(PoolSupervisor, BudgetAndDelaysStartAgainAfterARunThatMined) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    RunStop shutdown;
    int runs = 0;
    // Run 1 fails at once; run 2 logs in, mines for hours and loses the
    // connection; runs 3 and 4 fail at once; run 5 mines until Ctrl+C.
    auto result = supervise_pool_runs(
        [&](bool& mining_started) -> Result<void> {
            ++runs;
            if (runs == 2) {
                mining_started = true;
                // Three hours are 18 times the budget. The new budget has to start when the
                // connection is lost, not when the run began, or this failure would give up at
                // once.
                time.now += std::chrono::hours(3);
            }
            if (runs == 5)
                return {};
            return lost();
        },
        shutdown, SupervisorTimings{}, time.clock());
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(runs, 5);
    EXPECT_EQ(time.sleeps_secs, (std::vector<std::int64_t>{5, 5, 10, 15}));
    const std::string text = logs.text();
    EXPECT_EQ(test::count_of(text, "(attempt 1, 600s remaining until timeout)"), 2u) << text;
    EXPECT_THAT(text, HasSubstr("(attempt 2, 595s remaining until timeout)"));
    // That wording belongs to the first failure alone; the fresh budget after run 2 does not bring
    // it back.
    EXPECT_EQ(test::count_of(text, "E ❌ Initial connection failed: "), 1u);
    EXPECT_THAT(text, Not(HasSubstr("Giving up")));
}

// Time spent inside a run counts against the budget: 5 s of waiting plus 10800 s in run 2 make
// 10805 s. The run did not report mining, so no fresh budget starts and the second failure gives
// up. The returned error names the budget, while the log names the time passed.
TEST(PoolSupervisor, AnOutageWithoutMiningKeepsItsBudget) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    RunStop shutdown;
    int runs = 0;
    // The second run hangs for hours without ever logging in.
    auto result = supervise_pool_runs(
        [&](bool&) -> Result<void> {
            if (++runs == 2)
                time.now += std::chrono::hours(3);
            return lost();
        },
        shutdown, SupervisorTimings{}, time.clock());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Failed to reconnect to pool after 10 minutes");
    EXPECT_EQ(runs, 2);
    EXPECT_THAT(logs.text(), HasSubstr("Failed to reconnect after 10805 seconds"));
}

// The give-up lines name the budget in force.
TEST(PoolSupervisor, TheGiveUpLinesNameTheBudget) {
    // Whole minutes are named in minutes, with a singular for one; 90 s is not a whole number of
    // minutes and stays in seconds.
    const std::pair<std::chrono::milliseconds, std::string> cases[] = {
        {std::chrono::minutes(10), "10 minutes"},
        {std::chrono::minutes(1), "1 minute"},
        {std::chrono::seconds(90), "90 seconds"},
    };
    for (const auto& [budget, text] : cases) {
        FakeTime time;
        RunStop shutdown;
        SupervisorTimings timings;
        // The delays keep their defaults, so a budget of one minute runs out at 75 s (5 + 10 + 15
        // + 20 + 25), and the error still says 1 minute.
        timings.give_up_after = budget;
        auto result = supervise_pool_runs([&](bool&) -> Result<void> { return refused(); },
                                          shutdown, timings, time.clock());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, "Failed to reconnect to pool after " + text);
    }
}

// timings.second scales the real waits, while the messages stay in nominal seconds: 5 and 10
// become 10 ms and 20 ms. The total is read from the clock because sleeps_secs would hold 0 for
// both.
TEST(PoolSupervisor, ScaledTimingsKeepTheNominalSeconds) {
    test::LogCapture logs(log::miner());
    FakeTime time;
    RunStop shutdown;
    SupervisorTimings timings;
    timings.second = milliseconds(2);
    int runs = 0;
    auto result = supervise_pool_runs(
        [&](bool&) -> Result<void> {
            if (++runs == 3)
                return {};
            return lost();
        },
        shutdown, timings, time.clock());
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(time.now.time_since_epoch(), milliseconds(30));  // 5 + 10 "seconds" of 2 ms
    EXPECT_THAT(logs.text(), HasSubstr("Reconnecting in 10 seconds... (attempt 2"));
}

}  // namespace
}  // namespace zol
