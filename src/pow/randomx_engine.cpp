/*
 * Ties a seed hash to the shared RandomX context, so the mining core can hash blobs without
 * handling seeds itself. An engine hands out hashers that pass its seed along with each batch, and
 * a batch whose seed the context has left behind ends in a Stopped error. The free functions turn
 * hex into a seed and run settings into context options.
 */
#include "pow/randomx_engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <string>

#include "pow/randomx_hasher.hpp"
#include "utils/hex.hpp"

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

    Result<void> hash_batch(const HashingBlob& blob, std::uint32_t first_nonce,
                            std::uint32_t stride, std::span<Hash> out, std::uint64_t) override {
        auto outcome = hasher_.hash_batch(seed_, blob.bytes(), first_nonce, stride, out);
        if (!outcome)
            return outcome.take_error();
        // Below this layer a stale seed is a normal outcome; here it becomes an ErrorKind::Stopped
        // error, so callers can tell it from a real failure.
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
    // Clamped while still 64 bits wide, so the narrowing cannot wrap: 0 becomes 1 and 5000 becomes
    // 1024.
    options.dataset_threads = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, 1024));
    return options;
}

RandomXEngine::RandomXEngine(std::uint8_t major_version, std::shared_ptr<RandomXContext> context,
                             const SeedHash& seed)
    : PowEngine(major_version), context_(std::move(context)), seed_(seed) {}

std::unique_ptr<PowHasher> RandomXEngine::make_hasher(std::uint32_t,
                                                      std::unique_ptr<PowHasher> replaced) const {
    // The old hasher goes first; the new one creates its machine only at its first batch.
    replaced.reset();
    return std::make_unique<SeededHasher>(context_, seed_);
}

Result<Hash> RandomXEngine::hash_blob(HashingBlob& blob, std::uint32_t nonce,
                                      std::uint64_t height) const {
    Hash hash{};
    // A machine is created for this single hash and destroyed right after it.
    auto hashed = make_hasher()->hash_batch(blob, nonce, 1, std::span<Hash>(&hash, 1), height);
    if (!hashed)
        return hashed.take_error();
    // Reached only on success, so a failed call leaves the caller's nonce as it was.
    blob.set_nonce(nonce);
    return hash;
}

}  // namespace zol
