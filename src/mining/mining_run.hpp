#pragma once
// One mining run, the same for both modes: its stop, its hash counter and
// statistics record, its job slot, its engines and its hashing threads. A
// mode adds only its job source (which publishes into `jobs()`, through a
// JobIntake on `engines()`) and the sink its threads hand results to.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "cli/miner_config.hpp"
#include "mining/mining_job.hpp"
#include "mining/mining_stats.hpp"
#include "mining/thread_plan.hpp"
#include "mining/worker.hpp"
#include "monitor/telemetry.hpp"
#include "pow/engine_source.hpp"
#include "utils/result.hpp"
#include "utils/run_stop.hpp"
#include "utils/runtime.hpp"

namespace zol {

class MiningRun {
  public:
    // The threads of `config` (plan_threads, with `tuning` for `--intensity
    // auto`) and its RandomX memory mode and JIT. No thread starts before
    // `start_threads`. `telemetry`, when given, is fed by the threads, the
    // RandomX set-up and the statistics task.
    MiningRun(const MinerConfig& config, const TunerTimings& tuning,
              std::shared_ptr<monitor::Telemetry> telemetry);
    ~MiningRun();  // stops the run and joins its threads
    MiningRun(const MiningRun&) = delete;
    MiningRun& operator=(const MiningRun&) = delete;

    // Starts the plan's threads on the slot's current job, handing their
    // results to `sink`; `all_ended`, when given, is called on the last thread
    // to end, whatever ended it. Once per run: fails, with nothing left
    // running, when the threads cannot be started.
    Result<void> start_threads(std::shared_ptr<MiningSink> sink,
                               std::function<void()> all_ended = nullptr);

    // The statistics report every `period` until `until` stops (a pool
    // connection's end; null: the run's own stop). The uptime counts from the
    // run's start.
    void spawn_stats_task(Runtime& runtime, std::chrono::milliseconds period, bool report_at_start,
                          std::shared_ptr<RunStop> until = nullptr);

    // Waits until every thread has ended, then stops the run. Fails when
    // every thread ended on its own: "Every mining thread has stopped: {why}".
    Result<void> wait();

    // Every started thread has ended.
    bool threads_ended() const { return workers_ && workers_->all_ended(); }

    const std::shared_ptr<RunStop>& stop() const { return stop_; }
    const std::shared_ptr<JobSlot>& jobs() const { return jobs_; }
    const std::shared_ptr<EngineSource>& engines() const { return engines_; }
    const std::shared_ptr<SharedStats>& stats() const { return stats_; }
    const std::shared_ptr<std::atomic<std::uint64_t>>& total_hashes() const {
        return total_hashes_;
    }
    const ThreadPlan& plan() const { return plan_; }
    std::chrono::steady_clock::time_point began() const { return began_; }

  private:
    ThreadPlan plan_;
    std::shared_ptr<RunStop> stop_ = std::make_shared<RunStop>();
    std::shared_ptr<JobSlot> jobs_ = std::make_shared<JobSlot>();
    std::shared_ptr<EngineSource> engines_;
    std::shared_ptr<SharedStats> stats_ = std::make_shared<SharedStats>();
    std::shared_ptr<std::atomic<std::uint64_t>> total_hashes_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<monitor::Telemetry> telemetry_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::optional<WorkerThreads> workers_;
};

}  // namespace zol
