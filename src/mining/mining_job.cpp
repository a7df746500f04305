/*
 * Builds a job from a decoded blob and decides whether a hash satisfies it.
 */
#include "mining/mining_job.hpp"

#include "mining/difficulty.hpp"

namespace zol {

// A share bound, when present, replaces the difficulty test entirely.
bool MiningJob::met_by(const Hash& hash) const {
    return share_bound ? hash_below_bound(hash, *share_bound)
                       : hash_meets_difficulty(hash, target_difficulty);
}

MiningJob make_mining_job(HashingBlob blob, std::uint64_t height, std::uint64_t target_difficulty,
                          std::string identity, std::optional<std::uint8_t> algorithm_version) {
    MiningJob job;
    job.blob = std::move(blob);
    // Read from the job's blob, as the parameter was moved from. Blob version 7 gives 7, unless a
    // given version 10 overrides it.
    job.major_version = algorithm_version.value_or(job.blob.major_version());
    job.height = height;
    job.target_difficulty = target_difficulty;
    job.identity = std::move(identity);
    return job;
}

}  // namespace zol
