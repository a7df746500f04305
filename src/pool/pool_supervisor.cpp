/*
 * Repeats pool-mode runs and decides after each failure whether to stop, give up or wait and
 * reconnect. `run_pool_supervisor` ties the stop signal to a shared flag and hands a closure over
 * `run_pool_mode` to `supervise_pool_runs`, which holds the loop. Each error kind goes through
 * `verdict_for`, and a retry is measured against the time since the outage began. Time and
 * sleeping come in through `SupervisorClock`, so the loop itself never touches the real clock.
 * State that must survive a reconnection lives outside the loop and is released when it ends.
 */
#include "pool/pool_supervisor.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "pool/io_support.hpp"
#include "pool/pool_mode.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

// The reconnection budget as the give-up lines word it: "10 minutes" for the
// default, seconds for a budget that is not whole minutes.
std::string budget_text(std::chrono::milliseconds budget) {
    constexpr std::chrono::milliseconds kMinute{60'000};
    // 600000 ms gives "10 minutes" and 60000 ms "1 minute", while 90000 ms is worded in seconds.
    // Zero also divides evenly, so it is excluded to avoid "0 minutes".
    if (budget.count() > 0 && budget % kMinute == std::chrono::milliseconds::zero()) {
        const auto minutes = budget / kMinute;
        return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    return io::seconds_text(budget);
}

}  // namespace

SupervisorClock SupervisorClock::real() {
    return SupervisorClock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds duration, const RunStop& shutdown) {
            (void)shutdown.sleep_for(duration);
        },
    };
}

RunVerdict verdict_for(ErrorKind kind, bool mined_before) {
    // Without a default label, compilers that check switches can point out a newly added kind;
    // until it is handled it ends as Fatal.
    switch (kind) {
        case ErrorKind::Stopped:
            return RunVerdict::Stop;
        case ErrorKind::Transport:
            return RunVerdict::Retry;
        case ErrorKind::Refused:
            return mined_before ? RunVerdict::Retry : RunVerdict::Fatal;
        case ErrorKind::Protocol:
        case ErrorKind::Configuration:
        case ErrorKind::Other:
            break;
    }
    return RunVerdict::Fatal;
}

Result<void> supervise_pool_runs(const PoolRun& run, const RunStop& shutdown,
                                 const SupervisorTimings& timings, const SupervisorClock& clock) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;

    std::uint64_t attempt = 0;
    // When the current outage began; none while mining.
    std::optional<std::chrono::steady_clock::time_point> outage_began_at;
    bool first_failure = true;
    bool mined_before = false;
    // Used for the countdown in the log alone; giving up is decided on the full-precision
    // durations.
    const std::uint64_t budget_secs =
        static_cast<std::uint64_t>(duration_cast<seconds>(timings.give_up_after).count());

    while (true) {
        if (shutdown.requested()) {
            log::miner().info("Mining stopped by user");
            return {};
        }
        bool mining_started = false;
        Result<void> result = run(mining_started);
        if (result.ok()) {
            log::miner().info("Mining stopped by user");
            return {};
        }
        const std::string& error = result.error().message;
        // Stays true once any run has mined, and is updated before the verdict so that a refusal
        // ending the very run that mined is already retried.
        mined_before = mined_before || mining_started;
        switch (verdict_for(result.error().kind, mined_before)) {
            case RunVerdict::Stop:
                log::miner().info("Mining stopped by user");
                return {};
            case RunVerdict::Fatal:
                log::miner().error("❌ Fatal error: {}", error);
                return result;
            case RunVerdict::Retry:
                break;
        }

        const auto now = clock.now();
        // A failed reconnection that never mined keeps the old start time, so repeated failures
        // share one budget.
        if (mining_started || !outage_began_at) {
            // A run that mined ended: a new outage with a fresh budget.
            outage_began_at = now;
            attempt = 0;
        }
        // Clamped at zero in case the supplied clock steps back.
        const auto elapsed = std::max(now - *outage_began_at, decltype(now - now)::zero());
        const std::uint64_t elapsed_secs =
            static_cast<std::uint64_t>(duration_cast<seconds>(elapsed).count());
        // Tested after a failed run, not during the wait, so an outage can outlast the budget.
        // With the defaults and runs that fail at once, failures fall at 0, 5, 15, 30, 50, 75 and
        // 105 seconds, then every 30; the one at 585 still waits, and the one at 615 gives up.
        if (elapsed >= timings.give_up_after) {
            const std::string budget = budget_text(timings.give_up_after);
            log::miner().error("❌ Failed to reconnect after {} seconds ({}). Giving up.",
                               elapsed_secs, budget);
            return make_error("Failed to reconnect to pool after " + budget);
        }

        ++attempt;
        // With a step of 5 and a maximum of 30, attempts 1 to 6 wait 5, 10, 15, 20, 25 and 30
        // seconds, and later ones 30.
        const std::uint64_t delay_secs =
            std::min(timings.delay_step_secs * attempt, timings.max_delay_secs);
        // The inner minimum keeps the unsigned subtraction from wrapping round.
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
        // Ends early on Ctrl+C; the flag is checked right after.
        clock.sleep(timings.second * static_cast<std::int64_t>(delay_secs), shutdown);
        log::miner().info("🔌 Reconnecting to pool...");
    }
}

Result<void> run_pool_supervisor(MinerConfig config, const PoolTimings& timings,
                                 const SupervisorTimings& supervisor, Runtime& runtime,
                                 StopSignal& stop, std::shared_ptr<monitor::Telemetry> telemetry) {
    // Shared, because the callback registered with `stop` keeps its own reference and may outlive
    // this call.
    auto shutdown = std::make_shared<RunStop>();
    stop.on_stop([shutdown] { shutdown->request(); });
    // Declared outside the closure so that each run gets the same state and can take over the
    // hashing threads of the one before.
    PoolModeState state;
    auto outcome = supervise_pool_runs(
        [&](bool& mining_started) {
            return run_pool_mode(config, shutdown, runtime, timings, mining_started, state,
                                 telemetry);
        },
        *shutdown, supervisor, SupervisorClock::real());
    // Threads kept for a reconnection that will not come.
    if (state.hashing)
        (void)state.hashing->stop();
    return outcome;
}

}  // namespace zol
