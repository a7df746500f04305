/*
 * Runs a single loop on its own thread that wakes at a fixed period and does whatever has fallen
 * due: a sample, readiness, a watchdog ping, a status line, a stall check. Each timed job keeps
 * its own next time, so waking more often does not make them run more often. mutex_ guards only
 * stopping_; the work itself runs unlocked.
 */
#include "monitor/monitor_thread.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zol::monitor {
namespace {

// Two decimals in the largest unit reached: 1234.5 gives "1.23 KH/s".
std::string rate_text(double hashes_per_second) {
    if (hashes_per_second >= 1e6)
        return fmt::format("{:.2f} MH/s", hashes_per_second / 1e6);
    if (hashes_per_second >= 1e3)
        return fmt::format("{:.2f} KH/s", hashes_per_second / 1e3);
    return fmt::format("{:.2f} H/s", hashes_per_second);
}

}  // namespace

std::string windows_line(const Snapshot& s) {
    return fmt::format("Hashrate 10s/60s/15m: {} / {} / {} | Highest 10s: {}",
                       rate_text(s.rates.short_window), rate_text(s.rates.medium_window),
                       rate_text(s.rates.long_window), rate_text(s.highest_short));
}

// thread_ is declared last in the class, so the loop starts only once the other members it uses
// exist.
MonitorThread::MonitorThread(std::shared_ptr<Telemetry> telemetry, MonitorTimings timings,
                             std::shared_ptr<const ServiceNotifier> notifier,
                             std::function<void(std::uint32_t thread)> on_stall)
    : telemetry_(std::move(telemetry)),
      timings_(timings),
      notifier_(std::move(notifier)),
      on_stall_(std::move(on_stall)),
      thread_([this] { run(); }) {}

MonitorThread::~MonitorThread() {
    stop();
}

void MonitorThread::stop() {
    {
        // Released before the join, because run() needs the mutex again to see the flag. A second
        // call, as from the destructor, finds nothing to join.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void MonitorThread::run() {
    using std::chrono::milliseconds;
    auto period = timings_.sample_period;
    const auto watchdog = notifier_ ? notifier_->watchdog_period() : std::nullopt;
    Clock::time_point next_ping = Clock::now();
    // A 1 s watchdog shortens the wake-up to 500 ms while samples stay 1000 ms apart. The 1 ms
    // floor stops a tiny period from truncating to zero and spinning.
    if (watchdog) {
        // Pings at half the service manager's period.
        period = std::min(
            period,
            std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(*watchdog / 2)));
    }
    bool ready = false;
    bool stalled = false;
    Clock::time_point next_sample = Clock::now();
    Clock::time_point next_status = Clock::now() + timings_.status_period;

    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        const auto now = Clock::now();
        if (now >= next_sample) {
            telemetry_->sample(now);
            next_sample = now + timings_.sample_period;
        }
        if (notifier_) {
            if (!ready && telemetry_->mining_started()) {
                ready = true;
                notifier_->ready();
            }
            if (watchdog && now >= next_ping) {
                notifier_->watchdog();
                next_ping = now + *watchdog / 2;
            }
            if (now >= next_status) {
                notifier_->status(windows_line(telemetry_->snapshot(now)));
                next_status = now + timings_.status_period;
            }
        }
        if (!stalled) {
            if (auto thread = telemetry_->stalled_thread(now, timings_.stall_limit)) {
                stalled = true;
                if (on_stall_)
                    on_stall_(*thread);
            }
        }
        lock.lock();
        // The predicate catches a stop that was set while the work ran unlocked, whose
        // notification nobody was waiting for.
        wake_.wait_for(lock, period, [&] { return stopping_; });
    }
}

}  // namespace zol::monitor
