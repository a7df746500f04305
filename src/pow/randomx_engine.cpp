#include "pow/randomx_engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <string>

#include "pow/randomx_hasher.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

Error out_of_date() {
    return make_error("The job's RandomX seed is no longer current", ErrorKind::Stopped);
}

// One thread's RandomX machine, hashing the jobs of one seed.
class SeededHasher final : public PowHasher {
  public:
    SeededHasher(std::shared_ptr<RandomXContext> context, const SeedHash& seed)
        : hasher_(std::move(context)), seed_(seed) {}

    Result<void> hash_batch(std::span<const std::uint8_t> blob, std::uint32_t first_nonce,
                            std::uint32_t stride, std::span<Hash> out, std::uint64_t) override {
        auto outcome = hasher_.hash_batch(seed_, blob, first_nonce, stride, out);
        if (!outcome)
            return outcome.take_error();
        if (*outcome == HashOutcome::StaleSeed)
            return out_of_date();
        return {};
    }

  private:
    RandomXHasher hasher_;
    SeedHash seed_;
};

}  // namespace

Result<SeedHash> decode_seed_hash(std::string_view hex) {
    if (hex.empty())
        return make_error("Missing seed_hash");
    auto bytes = from_hex(hex);
    if (!bytes)
        return make_error("Invalid seed_hash: " + bytes.error().message);
    if (bytes->size() != SeedHash{}.size()) {
        return make_error(
            fmt::format("Invalid seed_hash: {} bytes, need {}", bytes->size(), SeedHash{}.size()));
    }
    SeedHash seed{};
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    return seed;
}

RandomXOptions run_randomx_options(bool fast_mode, bool secure_jit, std::uint64_t threads) {
    RandomXOptions options;
    options.mode = fast_mode ? RandomXMode::Fast : RandomXMode::Light;
    options.secure_jit = secure_jit;
    options.dataset_threads = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, 1024));
    return options;
}

RandomXEngine::RandomXEngine(std::uint8_t major_version, std::shared_ptr<RandomXContext> context,
                             const SeedHash& seed)
    : PowEngine(major_version), context_(std::move(context)), seed_(seed) {}

std::unique_ptr<PowHasher> RandomXEngine::make_hasher(std::uint32_t) const {
    return std::make_unique<SeededHasher>(context_, seed_);
}

Result<Hash> RandomXEngine::hash_blob(std::span<std::uint8_t> blob, std::uint32_t nonce,
                                      std::uint64_t height) const {
    Hash hash{};
    auto hashed = make_hasher()->hash_batch(blob, nonce, 1, std::span<Hash>(&hash, 1), height);
    if (!hashed)
        return hashed.take_error();
    if (blob.size() >= kMinBlobSize)
        write_nonce(blob, nonce);
    return hash;
}

Result<std::shared_ptr<const PowEngine>> RandomXRun::engine_for(
    std::uint8_t major_version, const std::optional<SeedHash>& seed) {
    if (major_version < 12)
        return std::shared_ptr<const PowEngine>();
    if (!seed) {
        return make_error("Missing seed_hash for a RandomX job (major version " +
                          std::to_string(major_version) + ")");
    }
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
            auto& log = log::randomx();
            if (pages.granted == 0 && pages.total > 0) {
                log.warn(
                    "Huge pages: 0/{} RandomX allocations (cache{}); to reserve them: "
                    "sudo sysctl -w vm.nr_hugepages={}",
                    pages.total, context_->mode() == RandomXMode::Fast ? ", dataset" : "",
                    context_->mode() == RandomXMode::Fast ? 1200 : 128);
            } else {
                log.info("Huge pages: {}/{} RandomX allocations (cache{})", pages.granted,
                         pages.total, context_->mode() == RandomXMode::Fast ? ", dataset" : "");
            }
        }
        context = context_;
    }
    const bool rebuild = context->seed() != std::vector<std::uint8_t>(seed->begin(), seed->end());
    if (rebuild && options_.on_pause)
        options_.on_pause(true);
    auto seeded = context->set_seed(*seed);
    if (rebuild && options_.on_pause)
        options_.on_pause(false);
    if (!seeded)
        return seeded.take_error();
    if (rebuild && options_.on_rebuilt)
        options_.on_rebuilt(context->mode(), context->last_rebuild_time().count());
    std::lock_guard lock(mutex_);
    if (!engine_ || engine_->major_version() != major_version || engine_->seed() != *seed)
        engine_ = std::make_shared<const RandomXEngine>(major_version, context, *seed);
    return std::shared_ptr<const PowEngine>(engine_);
}

void RandomXRun::resume() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
    if (context_)
        context_->resume();
}

void RandomXRun::stop() {
    std::shared_ptr<RandomXContext> context;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        context = context_;
    }
    if (context)
        context->stop();
}

std::shared_ptr<RandomXContext> RandomXRun::context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

}  // namespace zol
