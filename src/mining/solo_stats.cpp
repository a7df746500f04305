/*
 * A coroutine that wakes on a fixed schedule, works out the hash rate from a shared counter, and
 * stores and prints it with the current template's height and difficulty. The total and time of
 * the last report carry over from turn to turn, so the rate describes recent work and not the
 * whole run.
 */
#include "mining/solo_stats.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace zol {

asio::awaitable<void> solo_stats_task(std::shared_ptr<SharedStats> stats,
                                      std::shared_ptr<std::atomic<bool>> running,
                                      std::shared_ptr<std::atomic<std::uint64_t>> total_hashes,
                                      std::chrono::steady_clock::time_point start_moment,
                                      std::shared_ptr<SharedTemplate> current_template,
                                      std::chrono::milliseconds period) {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint64_t last_total = 0;
    auto last_report = Clock::now();
    // First tick at once; late ticks fire immediately until the schedule is
    // caught up.
    auto next_tick = Clock::now();

    while (running->load()) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
        // Stepping from the planned time, not from now, keeps the schedule from drifting by the
        // time a report takes.
        next_tick += period;

        const std::uint64_t total = total_hashes->load();
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - last_report).count();
        // Avoids dividing by zero. The last total is left alone, so these hashes count in the next
        // report.
        if (elapsed <= 0.0)
            continue;
        // 30000 new hashes over 30 seconds give 1000 H/s.
        const double rate = static_cast<double>(total - last_total) / elapsed;

        // Read in one call so that both values come from the same template.
        const auto [difficulty, height] = current_template->read([](const BlockTemplate& t) {
            return std::pair{t.difficulty, t.height};
        });
        const auto uptime =
            now > start_moment
                ? std::chrono::duration_cast<std::chrono::seconds>(now - start_moment)
                : std::chrono::seconds(0);
        stats->write([&](MiningStats& s) {
            s.hashes = total;
            s.hashrate = rate;
            s.uptime_secs = static_cast<std::uint64_t>(uptime.count());
            s.current_height = height;
            s.current_difficulty = difficulty;
            print_mining_stats(s);
        });
        last_total = total;
        last_report = Clock::now();
    }
}

}  // namespace zol
