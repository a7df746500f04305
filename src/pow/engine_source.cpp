/*
 * Hands each job the engine for its version and keeps the last one, so jobs with the same version
 * and seed share it. CryptoNight engines are made on the spot; RandomX ones first need the
 * context, created with the first such job, brought to the job's seed. mutex_ guards the cached
 * pointers and the stop flag but is not held while the context rebuilds, which lets stop reach a
 * rebuild in progress.
 */
#include "pow/engine_source.hpp"

#include <string>
#include <vector>

#include "pow/cryptonight_engine.hpp"
#include "utils/log.hpp"

namespace zol {

Result<std::shared_ptr<const PowEngine>> EngineSource::engine_for(
    std::uint8_t major_version, const std::optional<SeedHash>& seed) {
    {
        std::lock_guard lock(mutex_);
        if (major_version != announced_version_) {
            announced_version_ = major_version;
            log::pow().info("Initializing PoW engine: algorithm={}, major_version={}",
                            algorithm_name(algorithm_of_version(major_version)), major_version);
        }
        if (algorithm_of_version(major_version) == Algorithm::CryptoNight) {
            if (!cryptonight_ || cryptonight_->major_version() != major_version)
                cryptonight_ = std::make_shared<const CryptoNightEngine>(major_version);
            return cryptonight_;
        }
    }
    if (!seed) {
        return make_error("Missing seed_hash for a RandomX job (major version " +
                          std::to_string(major_version) + ")");
    }
    return randomx_engine(major_version, *seed);
}

Result<std::shared_ptr<const PowEngine>> EngineSource::randomx_engine(std::uint8_t major_version,
                                                                      const SeedHash& seed) {
    std::shared_ptr<RandomXContext> context;
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return make_error("Mining is stopping", ErrorKind::Stopped);
        if (!context_) {
            auto created = RandomXContext::create(options_);
            if (!created)
                return created.take_error();
            context_ = std::move(created).value();
            const LargePageCount pages = context_->large_pages();
            const bool fast = context_->mode() == RandomXMode::Fast;
            auto& log = log::pow();
            // One allocation in huge pages is enough for the plain line; only none at all brings
            // the advice. With 2 MiB pages, 128 hold the 256 MiB cache, and 1200 give 2400 MiB,
            // above the 2336 MiB of dataset and cache.
            if (pages.granted == 0 && pages.total > 0) {
                log.warn(
                    "Huge pages: 0/{} RandomX allocations (cache{}); to reserve them: "
                    "sudo sysctl -w vm.nr_hugepages={}",
                    pages.total, fast ? ", dataset" : "", fast ? 1200 : 128);
            } else {
                log.info("Huge pages: {}/{} RandomX allocations (cache{})", pages.granted,
                         pages.total, fast ? ", dataset" : "");
            }
        }
        context = context_;
    }
    // A new context has an empty seed, so the first job counts as a rebuild too and runs the
    // callbacks.
    const bool rebuild = context->seed() != std::vector<std::uint8_t>(seed.begin(), seed.end());
    if (rebuild && options_.on_pause)
        options_.on_pause(true);
    auto seeded = context->set_seed(seed);
    // Called before the result is looked at, so that a failed set_seed also ends the pause.
    if (rebuild && options_.on_pause)
        options_.on_pause(false);
    if (!seeded)
        return seeded.take_error();
    if (rebuild && options_.on_rebuilt)
        options_.on_rebuilt(context->mode(), context->last_rebuild_time().count());
    std::lock_guard lock(mutex_);
    if (!randomx_ || randomx_->major_version() != major_version || randomx_->seed() != seed)
        randomx_ = std::make_shared<const RandomXEngine>(major_version, context, seed);
    return std::shared_ptr<const PowEngine>(randomx_);
}

void EngineSource::resume() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
    if (context_)
        context_->resume();
}

void EngineSource::stop() {
    std::shared_ptr<RandomXContext> context;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // The copy keeps the context alive once mutex_ is released, so its own stop runs without
        // that lock.
        context = context_;
    }
    if (context)
        context->stop();
}

std::shared_ptr<RandomXContext> EngineSource::randomx_context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

}  // namespace zol
