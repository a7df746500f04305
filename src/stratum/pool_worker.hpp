#pragma once
// The body of one pool-mode hashing thread: hashes the current job one nonce
// at a time and submits every hash that meets the job's share difficulty.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "mining/mining_stats.hpp"
#include "randomx/pow_engine.hpp"
#include "stratum/stratum_messages.hpp"
#include "utils/guarded.hpp"
#include "utils/result.hpp"

namespace zol {

// The work every thread of a run mines. The job dispatcher replaces both
// slots, job first; workers read them before every hash.
struct PoolWork {
    Guarded<StratumJob> current_job;
    Guarded<std::vector<std::uint8_t>> current_blob;
};

// Sends one share to the pool and waits for its verdict.
using ShareSubmitter = std::function<Result<void>(std::string_view job_id, std::uint32_t nonce,
                                                  std::string_view hash_hex)>;

struct PoolWorkerContext {
    std::shared_ptr<const PowEngine> engine;
    std::shared_ptr<PoolWork> work;
    std::shared_ptr<std::atomic<std::uint64_t>> total_hashes;
    std::shared_ptr<std::atomic<bool>> running;
    ShareSubmitter submit;
    std::shared_ptr<SharedStats> stats;
};

// Worker `index` tries nonces index, index + stride, index + 2 * stride, ...
// (modulo 2^32) across all jobs, so the threads of a run never overlap.
// Returns when `running` is false after an attempt, or at once when the
// engine refuses to hash.
void pool_worker(std::uint64_t index, std::uint32_t stride, const PoolWorkerContext& context);

}  // namespace zol
