/*
 * Ties the parts of a mining run together: the plan sizes the engines and threads, and one stop
 * object ends them all. Threads take jobs from the slot and pass results to the sink given at
 * their start.
 */
#include "mining/mining_run.hpp"

#include <utility>

#include "mining/randomx_telemetry.hpp"
#include "mining/stats_task.hpp"
#include "pow/randomx_engine.hpp"

namespace zol {
namespace {

WorkerShared worker_shared(const ThreadPlan& plan, std::shared_ptr<JobSlot> jobs,
                           std::shared_ptr<RunStop> stop,
                           std::shared_ptr<std::atomic<std::uint64_t>> total_hashes,
                           std::shared_ptr<MiningSink> sink,
                           std::shared_ptr<monitor::Telemetry> telemetry) {
    WorkerShared shared{std::move(jobs), std::move(stop), std::move(total_hashes), std::move(sink)};
    shared.lanes = plan.lanes;
    shared.tuner = plan.tuner;
    shared.cpus = plan.cpus;
    shared.telemetry = std::move(telemetry);
    return shared;
}

}  // namespace

// Members initialize in declaration order: the plan comes first because the engine options need
// its count, and telemetry is moved only after the engines got their copy.
MiningRun::MiningRun(const MinerConfig& config, const TunerTimings& tuning,
                     std::shared_ptr<monitor::Telemetry> telemetry)
    : plan_(plan_threads(config, tuning)),
      engines_(std::make_shared<EngineSource>(with_telemetry(
          run_randomx_options(config.fast_mode, config.randomx_secure_jit, plan_.count),
          telemetry))),
      telemetry_(std::move(telemetry)) {
    // Whatever stops the run wakes threads waiting for a job and lets those
    // paused by a seed change go.
    stop_->on_request([jobs = jobs_, engines = engines_] {
        jobs->wake_all();
        engines->stop();
    });
}

MiningRun::~MiningRun() {
    stop_->request();
}

Result<void> MiningRun::start_threads(std::shared_ptr<MiningSink> sink,
                                      std::function<void()> all_ended) {
    // The workers stay set even when starting them fails, so a second call is refused in that case
    // too.
    if (workers_)
        return make_error("The mining threads of this run were started already");
    workers_.emplace(
        worker_shared(plan_, jobs_, stop_, total_hashes_, std::move(sink), telemetry_));
    // Registered before the start, since a thread may end at once.
    if (all_ended)
        workers_->on_all_ended(std::move(all_ended));
    return workers_->start(plan_.count);
}

Result<void> MiningRun::wait() {
    // With no threads there is nothing to wait for, but the stop is still requested.
    if (!workers_) {
        stop_->request();
        return {};
    }
    return workers_->wait();
}

void MiningRun::spawn_stats_task(Runtime& runtime, std::chrono::milliseconds period,
                                 bool report_at_start, std::shared_ptr<RunStop> until) {
    runtime.spawn(
        mining_stats_task(StatsTaskInputs{stats_, until ? std::move(until) : stop_, total_hashes_,
                                          jobs_, period, report_at_start, telemetry_, began_}));
}

}  // namespace zol
