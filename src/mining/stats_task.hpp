#pragma once
// The statistics task of a mining run, the same for both modes: fills the
// run's record from the hash counter and the current job and prints the
// report every period.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "mining/mining_job.hpp"
#include "mining/mining_stats.hpp"
#include "monitor/telemetry.hpp"
#include "utils/run_stop.hpp"

namespace zol {

struct StatsTaskInputs {
    std::shared_ptr<SharedStats> stats;
    std::shared_ptr<RunStop> stop;  // the task ends when it stops
    std::shared_ptr<std::atomic<std::uint64_t>> total_hashes;
    std::shared_ptr<JobSlot> jobs;
    std::chrono::milliseconds period{30'000};
    // Solo mode reports at once and then every period; pool mode first after
    // one period.
    bool report_at_start = false;
    // The process's record: when given, the table's hash and share totals
    // are the whole process's, and the rate windows line follows the table.
    std::shared_ptr<const monitor::Telemetry> telemetry{};
    // When the run began: the uptime counts from here (a pool run goes on
    // across reconnections), and the first rate from the task's start.
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

// Reports until `stop` stops. A tick missed while busy is delivered at once.
asio::awaitable<void> mining_stats_task(StatsTaskInputs inputs);

}  // namespace zol
