#pragma once
// What pool mode does with the hashing threads' results: every hash that
// meets the share difficulty is submitted to the pool under the id of the job
// it was hashed for, and the pool's verdict is logged and counted.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "mining/mining_job.hpp"
#include "mining/mining_stats.hpp"
#include "mining/worker.hpp"
#include "monitor/telemetry.hpp"
#include "stratum/stratum_messages.hpp"
#include "utils/result.hpp"

namespace zol {

// Sends one share to the pool and waits for its verdict.
using ShareSubmitter = std::function<Result<void>(std::string_view job_id, std::uint32_t nonce,
                                                  std::string_view hash_hex)>;

// The job of a Stratum job: its decoded blob, mined to the share difficulty,
// identified by the job id. Fails with "Failed to decode block blob: {e}",
// "Empty block blob" or "Block blob too short: ...".
Result<MiningJob> job_from_stratum(const StratumJob& job, EngineChoice& engines);

class ShareSink final : public MiningSink {
  public:
    // `telemetry`, when given, receives every verdict with its round trip.
    ShareSink(std::shared_ptr<JobSlot> jobs, ShareSubmitter submit,
              std::shared_ptr<SharedStats> stats,
              std::shared_ptr<monitor::Telemetry> telemetry = nullptr)
        : jobs_(std::move(jobs)),
          submit_(std::move(submit)),
          stats_(std::move(stats)),
          telemetry_(std::move(telemetry)) {}

    // Skips a share whose job's height is no longer the current one;
    // otherwise submits it and blocks until the pool's verdict. The verdict's
    // line ends with the submission's round trip (" | Latency: N ms").
    void found(const MiningResult& result) override;
    void hash_failed(std::uint32_t thread, const Error& error) override;
    void started(std::uint32_t thread) override;
    void stopped(std::uint32_t thread) override;

  private:
    std::shared_ptr<JobSlot> jobs_;
    ShareSubmitter submit_;
    std::shared_ptr<SharedStats> stats_;
    std::shared_ptr<monitor::Telemetry> telemetry_;
};

}  // namespace zol
