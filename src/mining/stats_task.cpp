#include "mining/stats_task.hpp"

#include <string>

#include "monitor/monitor_thread.hpp"

namespace zol {

asio::awaitable<void> mining_stats_task(StatsTaskInputs in) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last_report = start;
    // Hashes counted before this task (an earlier connection of the run) are
    // not part of its first rate.
    std::uint64_t last_total = in.total_hashes->load();
    auto next_tick = in.report_at_start ? start : start + in.period;

    while (co_await in.stop->async_sleep_until(next_tick)) {
        next_tick += in.period;
        const auto now = Clock::now();
        const std::uint64_t total = in.total_hashes->load();
        const double elapsed = std::chrono::duration<double>(now - last_report).count();
        const double rate = elapsed > 0 ? static_cast<double>(total - last_total) / elapsed : 0.0;
        const std::shared_ptr<const MiningJob> job = in.jobs->current();
        // No table after a stop: the stop banner is the last thing printed.
        // (A pool run's slot is empty between connections.)
        if (in.stop->requested() || !job)
            break;
        std::string windows;
        std::optional<monitor::Snapshot> process;
        if (in.telemetry) {
            process = in.telemetry->snapshot();
            windows = monitor::windows_line(*process);
        }
        // Updated under the record's lock (the hashing threads take it for
        // the share counters), printed from a copy outside it.
        const MiningStats shown = in.stats->write([&](MiningStats& s) {
            s.hashes = total;
            if (process) {
                // Across reconnections: the totals of the whole process.
                s.hashes = process->hashes;
                s.accepted_shares = process->accepted;
                s.rejected_shares = process->rejected + process->stale;
            }
            s.hashrate = rate;
            s.current_difficulty = job->target_difficulty;
            s.current_height = job->height;
            s.network_difficulty = job->network_difficulty;
            s.network_hashrate = job->network_hashrate;
            s.uptime_secs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - in.began).count());
            return s;
        });
        print_mining_stats(shown, windows);
        last_total = total;
        last_report = now;
    }
}

}  // namespace zol
