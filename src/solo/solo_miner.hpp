#pragma once
// One solo mining run: node check, first template, hashing threads, and the
// block submission, statistics and template refresh tasks.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/miner_config.hpp"
#include "mining/job_intake.hpp"
#include "mining/mining_job.hpp"
#include "mining/mining_run.hpp"
#include "mining/worker.hpp"
#include "monitor/telemetry.hpp"
#include "rpc/node_records.hpp"
#include "rpc/rpc_client.hpp"
#include "solo/found_blocks.hpp"
#include "utils/result.hpp"
#include "utils/run_stop.hpp"
#include "utils/runtime.hpp"
#include "utils/wake_signal.hpp"

namespace zol {

struct SoloTimings {
    std::chrono::milliseconds refresh_period{5000};  // template refresh task
    std::chrono::milliseconds stats_period{30000};   // statistics report
    // Before a block the node answered with a status other than "OK" is
    // offered again.
    std::chrono::milliseconds submit_retry_delay{1000};
    TunerTimings tuning{};  // `--intensity auto`
};

// The job of a block template: its decoded hashing blob, mined to the
// template's difficulty, identified by the template blob that a solution is
// submitted in. Jobs of major version 12 and above carry the template's seed
// hash, and fail without a valid one. The engine is the intake's to add.
Result<MiningJob> job_from_template(const BlockTemplate& tmpl);
// The same with the hashing blob decoded already.
Result<MiningJob> job_from_template(const BlockTemplate& tmpl, HashingBlob blob);

// What solo mode does with results: logs each block found and queues it for
// submission in the template it was found for.
class SoloBlockSink final : public MiningSink {
  public:
    explicit SoloBlockSink(FoundBlockSender sender,
                           std::shared_ptr<monitor::Telemetry> telemetry = nullptr)
        : sender_(std::move(sender)), telemetry_(std::move(telemetry)) {}

    void found(const MiningResult& result) override;
    void hash_failed(std::uint32_t thread, const Error& error) override;
    void switched(std::uint32_t thread, const MiningJob& previous, const MiningJob& next) override;

    // Drops the sender, so that the channel closes; only once no thread
    // sends any more.
    void close() { sender_ = FoundBlockSender(); }

  private:
    FoundBlockSender sender_;
    std::shared_ptr<monitor::Telemetry> telemetry_;
};

// What the threads' work depends on in a template. A fetched template
// replaces the one being mined when any of these differ; a new set of
// transactions alone is not worth a switch.
struct TemplateKey {
    std::uint64_t height = 0;
    std::string previous_block;  // hex, from the template blob
    std::uint64_t difficulty = 0;
    std::string seed_hash;

    bool operator==(const TemplateKey&) const = default;
};
TemplateKey template_key(const BlockTemplate& tmpl);

struct TemplateRefreshInputs {
    std::shared_ptr<RpcClient> client;
    std::string wallet_address;
    std::shared_ptr<RunStop> stop;  // the run's
    std::shared_ptr<JobSlot> jobs;
    std::shared_ptr<const JobIntake> intake;
    std::chrono::milliseconds period{5000};
    Runtime* runtime = nullptr;
    TemplateKey mined;  // the template the threads already mine
    // Fetches at once when notified (after a block of ours was accepted, or
    // to end the task when the run stops).
    std::shared_ptr<WakeSignal> wake;
};

// Asks the node for a template every `period` (first pass at once, and at
// once when woken) and publishes its job when its key differs from the one
// mined, through the intake (a RandomX seed is made current off the task
// threads).
// (The inputs come shared: GCC 12 warns about the coroutine frame's
// allocation when strings are copied into it by value.)
asio::awaitable<void> template_refresh_task(std::shared_ptr<const TemplateRefreshInputs> inputs);

class SoloMiner {
  public:
    // Takes the wallet address and the thread plan (threads, hashes in
    // flight per thread, processors) from `config`. No I/O.
    // `telemetry`, when given, is fed by the run's threads and tasks.
    SoloMiner(const MinerConfig& config, std::shared_ptr<RpcClient> client,
              SoloTimings timings = {}, std::shared_ptr<monitor::Telemetry> telemetry = nullptr);

    // Runs the mining run on the calling thread (not one of the runtime's).
    // Returns an error when mining cannot begin or when every hashing thread
    // ended on its own; success once the run has been stopped, every thread
    // has ended and the block being submitted, if any, has been handed in.
    Result<void> start(Runtime& runtime);

    // Stops the run; safe from any thread, e.g. the Ctrl+C handler, also
    // before `start`.
    void stop() { run_.stop()->request(); }

  private:
    asio::awaitable<Result<MiningJob>> prepare();

    std::string wallet_address_;
    std::shared_ptr<RpcClient> client_;
    SoloTimings timings_;
    std::shared_ptr<monitor::Telemetry> telemetry_;
    MiningRun run_;
    TemplateKey first_template_;  // set by prepare()
};

}  // namespace zol
