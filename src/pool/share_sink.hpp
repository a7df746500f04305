#pragma once
// What pool mode does with the hashing threads' results: every hash that
// meets the share difficulty is submitted to the pool under the id of the job
// it was hashed for, and the pool's verdict is logged and counted.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "mining/mining_job.hpp"
#include "mining/mining_stats.hpp"
#include "mining/worker.hpp"
#include "monitor/telemetry.hpp"
#include "pool/stratum_messages.hpp"
#include "utils/result.hpp"

namespace zol {

// Sends one share to the pool and waits for its verdict.
using ShareSubmitter = std::function<Result<void>(std::string_view job_id, std::uint32_t nonce,
                                                  std::string_view hash_hex)>;

// The major version whose algorithm a pool's algorithm name stands for
// ("cn/0", "cn/1", "cn/2", "cn/r", "rx/0"); nothing for other names.
std::optional<std::uint8_t> version_of_algorithm(std::string_view algo);

// The job of a Stratum job: its decoded blob, mined to the share bound when
// the pool sent a target and to the share difficulty otherwise, hashed with
// the algorithm the job names (else the blob's major version's), identified
// by the job id; `pool_nonce_byte`: the pool owns the nonce's top byte.
// Fails with "Failed to decode block blob: {e}", "Empty block blob", "Block
// blob too short: ...", "Unknown algorithm ..." or the seed hash's message.
// The engine is the intake's to add.
Result<MiningJob> job_from_stratum(const StratumJob& job, bool pool_nonce_byte = false);

// One sink serves every connection of a run: the connection in use attaches
// its submitter, and a share goes only to the connection its job came from.
class ShareSink final : public MiningSink {
  public:
    // `telemetry`, when given, receives every verdict with its round trip.
    // With `submit`, connection 0 is attached.
    ShareSink(std::shared_ptr<JobSlot> jobs, ShareSubmitter submit,
              std::shared_ptr<SharedStats> stats,
              std::shared_ptr<monitor::Telemetry> telemetry = nullptr)
        : jobs_(std::move(jobs)),
          submit_(std::move(submit)),
          stats_(std::move(stats)),
          telemetry_(std::move(telemetry)) {}

    // Shares of jobs from connection `origin` go to `submit` from now on.
    void attach(std::uint64_t origin, ShareSubmitter submit);
    // The connection has ended: its shares are dropped.
    void detach() { attach(0, nullptr); }

    // Skips a share whose connection has ended or whose job's height is no
    // longer the current one; otherwise submits it and blocks until the
    // pool's verdict. The verdict's line ends with the submission's round
    // trip (" | Latency: N ms").
    void found(const MiningResult& result) override;
    void hash_failed(std::uint32_t thread, const Error& error) override;
    void started(std::uint32_t thread) override;
    void stopped(std::uint32_t thread) override;
    // Logged once per job, by the first thread that runs out.
    void nonces_exhausted(std::uint32_t thread,
                          const std::shared_ptr<const MiningJob>& job) override;

  private:
    std::mutex exhausted_mutex_;
    std::shared_ptr<const MiningJob> last_exhausted_;
    std::shared_ptr<JobSlot> jobs_;
    std::mutex submit_mutex_;
    std::uint64_t origin_ = 0;
    ShareSubmitter submit_;
    std::shared_ptr<SharedStats> stats_;
    std::shared_ptr<monitor::Telemetry> telemetry_;
};

}  // namespace zol
