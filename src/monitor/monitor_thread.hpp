#pragma once
// The miner's own watcher, one thread for the whole process: it samples the
// hash counters every second for the rate windows, looks for a hashing
// thread that has stalled, and keeps the service manager informed
// (readiness, a status line every statistics period, watchdog pings).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "monitor/service_notify.hpp"
#include "monitor/telemetry.hpp"

namespace zol::monitor {

struct MonitorTimings {
    std::chrono::milliseconds sample_period{1000};
    // A hashing thread that has not finished a batch for this long stalls the run.
    std::chrono::milliseconds stall_limit{60'000};
    std::chrono::milliseconds status_period{30'000};
};

// "Hashrate 10s/60s/15m: 1.23 KH/s / ... | Highest 10s: ..." (no newline).
std::string windows_line(const Snapshot& snapshot);

class MonitorThread {
  public:
    // `on_stall` is called once, on the monitor thread, with the stalled
    // thread's index; it is expected to end the process.
    MonitorThread(std::shared_ptr<Telemetry> telemetry, MonitorTimings timings,
                  std::shared_ptr<const ServiceNotifier> notifier,
                  std::function<void(std::uint32_t thread)> on_stall);
    ~MonitorThread();  // stops and joins
    MonitorThread(const MonitorThread&) = delete;
    MonitorThread& operator=(const MonitorThread&) = delete;

    void stop();

  private:
    void run();

    std::shared_ptr<Telemetry> telemetry_;
    MonitorTimings timings_;
    std::shared_ptr<const ServiceNotifier> notifier_;
    std::function<void(std::uint32_t)> on_stall_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zol::monitor
