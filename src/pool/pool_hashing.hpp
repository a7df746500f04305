#pragma once
// The hashing threads of a pool-mode run, kept across its connections. A
// connection attaches with its first job and its share submitter, publishes
// its later jobs and detaches when it ends; between connections the threads
// wait without a job, keeping their hashers, scratchpads and RandomX
// machines, and the next connection's first job sets them going again.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cli/miner_config.hpp"
#include "mining/mining_job.hpp"
#include "mining/mining_run.hpp"
#include "monitor/telemetry.hpp"
#include "pool/share_sink.hpp"
#include "utils/result.hpp"
#include "utils/run_stop.hpp"

namespace zol {

class PoolHashing {
  public:
    // The run of `config`'s threads (see MiningRun); `telemetry` may be null.
    PoolHashing(const MinerConfig& config, const TunerTimings& tuning,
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

    // Blocks until `connection` stops or every thread has ended.
    void wait_while(const RunStop& connection);

    // `stop` has been called: the threads are gone for good.
    bool stopped() const { return stopped_; }
    // Every thread has ended on its own (a hashing failure in each).
    bool threads_ended() const { return run_.threads_ended(); }

    // Tells the threads to end and drops the shares still to come, without
    // waiting (any thread; `stop` then joins them).
    void halt();

    // Stops the threads and waits for them: fails as MiningRun::wait when
    // every thread had ended on its own. Logs "All mining threads stopped"
    // once the threads had been started.
    Result<void> stop();

    MiningRun& run() { return run_; }

  private:
    MiningRun run_;
    std::shared_ptr<ShareSink> sink_;
    std::atomic<std::uint64_t> connections_{0};
    std::mutex attach_mutex_;
    std::uint64_t attached_ = 0;  // the origin of the jobs mined; 0: none
    bool started_ = false;
    bool stopped_ = false;
    std::mutex ended_mutex_;
    std::condition_variable_any threads_ended_;  // the last thread has ended
};

}  // namespace zol
