/*
 * Repeats pool runs until one succeeds, a stop is requested, a run fails for a reason other than
 * its connection, or the reconnect budget is spent. The text of a failed run's error decides
 * between waiting for another attempt and returning the error to the caller. One shared stop flag
 * links the interrupt callback, the run and the retry loop. The loop takes its clock and sleep as
 * functions, so it can run without real waiting.
 */
#include "main/pool_supervisor.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "main/interrupt.hpp"
#include "main/modes.hpp"
#include "main/pool_mode.hpp"
#include "stratum/test_overrides.hpp"
#include "utils/log.hpp"

namespace zol {

SupervisorTimings SupervisorTimings::from_environment() {
    SupervisorTimings timings;
    // This is the real length of one counted second: at 10 ms, a delay of 5 sleeps 50 ms but is
    // still logged as 5 seconds.
    timings.second = env_millis("ZOL_TEST_RECONNECT_DELAY_MS", timings.second);
    timings.give_up_after = env_millis("ZOL_TEST_RECONNECT_BUDGET_MS", timings.give_up_after);
    return timings;
}

SupervisorClock SupervisorClock::real() {
    return SupervisorClock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

// The search is a case-sensitive substring match, so error wording decides whether a run is
// retried: "Connection to pool lost" matches, "Timeout" alone does not.
bool is_connection_failure(std::string_view text) {
    static constexpr std::string_view words[] = {"connection", "Connection", "closed",
                                                 "refused",    "timeout",    "lost"};
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

Result<void> supervise_pool_runs(const std::function<Result<void>()>& run,
                                 const std::atomic<bool>& shutdown,
                                 const SupervisorTimings& timings, const SupervisorClock& clock) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;

    std::uint64_t attempt = 0;
    std::optional<std::chrono::steady_clock::time_point> first_failure_at;
    bool first_failure = true;
    const std::uint64_t budget_secs =
        static_cast<std::uint64_t>(duration_cast<seconds>(timings.give_up_after).count());

    while (true) {
        if (shutdown.load()) {
            log::miner().info("Mining stopped by user");
            return {};
        }
        Result<void> result = run();
        if (result.ok()) {
            log::miner().info("Mining stopped by user");
            return {};
        }
        const std::string& error = result.error().message;
        if (!is_connection_failure(error)) {
            log::miner().error("❌ Fatal error: {}", error);
            return result;
        }

        const auto now = clock.now();
        if (!first_failure_at) {
            first_failure_at = now;
            attempt = 0;
        }
        // Clamping at zero keeps a supplied clock that steps backwards from turning into a huge
        // unsigned count of seconds.
        const auto elapsed = std::max(now - *first_failure_at, decltype(now - now)::zero());
        const std::uint64_t elapsed_secs =
            static_cast<std::uint64_t>(duration_cast<seconds>(elapsed).count());
        // Tested before the wait, not after it, so a wait begun within the budget may end beyond
        // it and one more run still follows.
        if (elapsed >= timings.give_up_after) {
            log::miner().error("❌ Failed to reconnect after {} seconds (10 minutes). Giving up.",
                               elapsed_secs);
            return make_error("Failed to reconnect to pool after 10 minutes");
        }

        ++attempt;
        // The delay grows linearly up to the cap: a step of 5 and a cap of 30 would give 5, 10 and
        // 15, then 30 from the sixth attempt on.
        const std::uint64_t delay_secs =
            std::min(timings.delay_step_secs * attempt, timings.max_delay_secs);
        const std::uint64_t remaining = budget_secs - std::min(budget_secs, elapsed_secs);

        if (first_failure) {
            log::miner().error("❌ Initial connection failed: {}", error);
            first_failure = false;
        } else {
            log::miner().warn("⚠️  Connection lost: {}", error);
        }
        log::miner().info(
            "🔄 Reconnecting in {} seconds... (attempt {}, {}s remaining until timeout)", delay_secs,
            attempt, remaining);
        // Deliberately not cut short by Ctrl+C; the flag is checked right after.
        clock.sleep(timings.second * static_cast<std::int64_t>(delay_secs));
        log::miner().info("🔌 Reconnecting to pool...");
    }
}

Result<void> run_pool_supervisor(MinerConfig config, Runtime& runtime) {
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    // The callback stays installed after this function returns, so it holds its own share of the
    // flag. If a stop was already seen, installing it sets the flag at once and the loop ends
    // before its first run.
    install_interrupt_handler([shutdown] { shutdown->store(true); });
    const PoolTimings pool_timings = PoolTimings::from_environment();
    return supervise_pool_runs(
        [&]() { return run_pool_mode(config, shutdown, runtime, pool_timings); }, *shutdown,
        SupervisorTimings::from_environment(), SupervisorClock::real());
}

}  // namespace zol
