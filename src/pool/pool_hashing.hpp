#pragma once
// The hashing threads of a pool-mode run, kept across its connections. A
// connection attaches with its first job and its share submitter, publishes
// its later jobs and detaches when it ends; between connections the threads
// wait without a job, keeping their hashers, scratchpads and RandomX
// machines, and the next connection's first job sets them going again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mining/mining_job.hpp"
#include "mining/mining_stats.hpp"
#include "mining/thread_plan.hpp"
#include "mining/worker.hpp"
#include "monitor/telemetry.hpp"
#include "pool/share_sink.hpp"
#include "utils/result.hpp"

namespace zol {

class PoolHashing {
  public:
    // `telemetry` may be null.
    PoolHashing(ThreadPlan plan, std::shared_ptr<SharedStats> stats,
                std::shared_ptr<std::atomic<std::uint64_t>> total_hashes,
                std::shared_ptr<monitor::Telemetry> telemetry);
    ~PoolHashing();  // stops and joins the threads
    PoolHashing(const PoolHashing&) = delete;
    PoolHashing& operator=(const PoolHashing&) = delete;

    // A new connection's number, for the `origin` of its jobs.
    std::uint64_t next_origin() { return ++connections_; }

    // The connection of `first`'s origin mines `first` and takes the shares
    // of its jobs. The first attach starts the threads ("Starting N mining
    // threads..."); it fails when they cannot be started.
    Result<void> attach(ShareSubmitter submit, std::shared_ptr<const MiningJob> first);
    // A later job; dropped unless its connection is the attached one.
    void publish(std::shared_ptr<const MiningJob> job);
    // Connection `origin` has ended: the threads wait for the next one, and
    // the results of its jobs are dropped.
    void detach(std::uint64_t origin);

    // Blocks while `connection` is set and some thread still runs; `wake`
    // ends the wait early (it is bounded to 100 ms slices regardless).
    void wait_while(const std::atomic<bool>& connection);
    void wake();

    // `stop` has been called: the threads are gone for good.
    bool stopped() const { return stopped_; }
    // Every thread has ended on its own (a hashing failure in each).
    bool threads_ended() const { return workers_.all_ended(); }

    // Tells the threads to end and drops the shares still to come, without
    // waiting (any thread; `stop` then joins them).
    void halt();

    // Stops the threads and waits for them: fails as WorkerThreads::wait
    // when every thread had ended on its own. Logs "All mining threads
    // stopped" once the threads had been started.
    Result<void> stop();

    const std::shared_ptr<JobSlot>& slot() const { return slot_; }
    const ThreadPlan& plan() const { return plan_; }

  private:
    ThreadPlan plan_;
    std::shared_ptr<JobSlot> slot_ = std::make_shared<JobSlot>();
    std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<ShareSink> sink_;
    std::shared_ptr<monitor::Telemetry> telemetry_;
    WorkerThreads workers_;
    std::atomic<std::uint64_t> connections_{0};
    std::mutex attach_mutex_;
    std::uint64_t attached_ = 0;  // the origin of the jobs mined; 0: none
    bool started_ = false;
    bool stopped_ = false;
    std::mutex mutex_;
    std::condition_variable woken_;
};

}  // namespace zol
