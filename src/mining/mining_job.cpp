#include "mining/mining_job.hpp"

#include <fmt/format.h>

#include "mining/difficulty.hpp"

namespace zol {

std::shared_ptr<const PowEngine> EngineChoice::for_version(std::uint8_t major_version) {
    std::lock_guard lock(mutex_);
    if (!current_ || current_->major_version() != major_version)
        current_ = PowEngine::create(major_version).value();
    return current_;
}

bool MiningJob::met_by(const Hash& hash) const {
    return share_bound ? hash_below_bound(hash, *share_bound)
                       : hash_meets_difficulty(hash, target_difficulty);
}

Result<MiningJob> make_mining_job(std::vector<std::uint8_t> blob, std::uint64_t height,
                                  std::uint64_t target_difficulty, std::string identity,
                                  EngineChoice& engines,
                                  std::optional<std::uint8_t> algorithm_version) {
    if (blob.size() < kMinBlobSize) {
        return make_error(
            fmt::format("Blob too short: {} bytes, need at least {}", blob.size(), kMinBlobSize));
    }
    MiningJob job;
    job.major_version = algorithm_version.value_or(blob[0]);
    job.engine = engines.for_version(job.major_version);
    job.blob = std::move(blob);
    job.height = height;
    job.target_difficulty = target_difficulty;
    job.identity = std::move(identity);
    return job;
}

}  // namespace zol
