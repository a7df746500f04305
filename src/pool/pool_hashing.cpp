#include "pool/pool_hashing.hpp"

#include <utility>

#include "utils/log.hpp"

namespace zol {
namespace {

WorkerShared worker_shared(const ThreadPlan& plan, std::shared_ptr<JobSlot> slot,
                           std::shared_ptr<std::atomic<bool>> running,
                           std::shared_ptr<std::atomic<std::uint64_t>> total_hashes,
                           std::shared_ptr<ShareSink> sink,
                           std::shared_ptr<monitor::Telemetry> telemetry) {
    WorkerShared shared{std::move(slot), std::move(running), std::move(total_hashes),
                        std::move(sink)};
    shared.lanes = plan.lanes;
    shared.tuner = plan.tuner;
    shared.cpus = plan.cpus;
    shared.telemetry = std::move(telemetry);
    return shared;
}

}  // namespace

PoolHashing::PoolHashing(ThreadPlan plan, std::shared_ptr<SharedStats> stats,
                         std::shared_ptr<std::atomic<std::uint64_t>> total_hashes,
                         std::shared_ptr<monitor::Telemetry> telemetry)
    : plan_(std::move(plan)),
      sink_(std::make_shared<ShareSink>(slot_, nullptr, std::move(stats), telemetry)),
      telemetry_(telemetry),
      workers_(worker_shared(plan_, slot_, running_, std::move(total_hashes), sink_,
                             std::move(telemetry))) {
    workers_.on_all_ended([this] { wake(); });
}

PoolHashing::~PoolHashing() {
    (void)stop();
}

Result<void> PoolHashing::attach(ShareSubmitter submit, std::shared_ptr<const MiningJob> first) {
    {
        std::lock_guard lock(attach_mutex_);
        attached_ = first->origin;
        sink_->attach(first->origin, std::move(submit));
        slot_->publish(std::move(first));
    }
    if (started_)
        return {};
    log::pool().info("Starting {} mining threads...", plan_.count);
    started_ = true;
    auto started = workers_.start(plan_.count);
    if (!started)
        stopped_ = true;  // nothing runs: the next connection makes new threads
    return started;
}

void PoolHashing::publish(std::shared_ptr<const MiningJob> job) {
    std::lock_guard lock(attach_mutex_);
    if (job->origin == attached_)
        slot_->publish(std::move(job));
}

void PoolHashing::detach(std::uint64_t origin) {
    std::lock_guard lock(attach_mutex_);
    if (origin != attached_)
        return;
    attached_ = 0;
    sink_->detach();
    slot_->publish(nullptr);
}

void PoolHashing::wait_while(const std::atomic<bool>& connection) {
    std::unique_lock lock(mutex_);
    while (connection.load() && !workers_.all_ended())
        woken_.wait_for(lock, std::chrono::milliseconds(100));
}

void PoolHashing::wake() {
    { std::lock_guard lock(mutex_); }
    woken_.notify_all();
}

void PoolHashing::halt() {
    running_->store(false);
    slot_->wake_all();
    sink_->detach();
    wake();
}

Result<void> PoolHashing::stop() {
    if (stopped_)
        return {};
    stopped_ = true;
    running_->store(false);
    slot_->wake_all();
    Result<void> ended = workers_.wait();
    if (started_)
        log::pool().info("All mining threads stopped");
    return ended;
}

}  // namespace zol
