/*
 * Keeps one set of hashing threads alive while pool connections come and go. An attach records the
 * origin of the first job, hands the sink that connection's submitter and publishes the job. Later
 * jobs and the detach take effect only when their origin is the recorded one, so a late call from
 * an ended connection changes nothing. One mutex keeps these steps from interleaving; the other
 * serves the wait for the threads' end.
 */
#include "pool/pool_hashing.hpp"

#include <utility>

#include "utils/log.hpp"

namespace zol {

PoolHashing::PoolHashing(const MinerConfig& config, const TunerTimings& tuning,
                         std::shared_ptr<monitor::Telemetry> telemetry)
    : run_(config, tuning, telemetry),
      sink_(std::make_shared<ShareSink>(run_.jobs(), nullptr, run_.stats(), std::move(telemetry))) {
}

PoolHashing::~PoolHashing() {
    (void)stop();
}

Result<void> PoolHashing::attach(ShareSubmitter submit, std::shared_ptr<const MiningJob> first) {
    {
        std::lock_guard lock(attach_mutex_);
        attached_ = first->origin;
        sink_->attach(first->origin, std::move(submit));
        run_.jobs()->publish(std::move(first));
    }
    if (started_)
        return {};
    log::pool().info("Starting {} mining threads...", run_.plan().count);
    started_ = true;
    // The callback locks and releases ended_mutex_ before it notifies. A waiter holds that mutex
    // between testing its predicate and going to sleep, so the notification cannot fall into that
    // gap and be missed.
    auto started = run_.start_threads(sink_, [this] {
        { std::lock_guard lock(ended_mutex_); }
        threads_ended_.notify_all();
    });
    if (!started)
        stopped_ = true;  // nothing runs: the next connection makes new threads
    return started;
}

void PoolHashing::publish(std::shared_ptr<const MiningJob> job) {
    std::lock_guard lock(attach_mutex_);
    if (job->origin == attached_)
        run_.jobs()->publish(std::move(job));
}

void PoolHashing::detach(std::uint64_t origin) {
    std::lock_guard lock(attach_mutex_);
    if (origin != attached_)
        return;
    // next_origin counts up from 1, so 0 matches no connection.
    attached_ = 0;
    sink_->detach();
    run_.jobs()->publish(nullptr);
}

void PoolHashing::wait_while(const RunStop& connection) {
    std::unique_lock lock(ended_mutex_);
    threads_ended_.wait(lock, connection.token(), [this] { return run_.threads_ended(); });
}

void PoolHashing::halt() {
    run_.stop()->request();
    sink_->detach();
}

Result<void> PoolHashing::stop() {
    if (stopped_)
        return {};
    stopped_ = true;
    Result<void> ended = run_.wait();
    if (started_)
        log::pool().info("All mining threads stopped");
    return ended;
}

}  // namespace zol
