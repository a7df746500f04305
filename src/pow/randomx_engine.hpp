#pragma once
// RandomX in the mining core: the engine of one (major version, seed hash)
// pair, whose per-thread hashers hash against a run's shared RandomXContext
// (owned by the run's EngineSource, engine_source.hpp).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "pow/pow_engine.hpp"
#include "pow/randomx_context.hpp"
#include "pow/randomx_options.hpp"
#include "utils/result.hpp"

namespace zol {

using SeedHash = std::array<std::uint8_t, 32>;

// 64 hex digits to a seed hash; fails with a message saying what is wrong.
Result<SeedHash> decode_seed_hash(std::string_view hex);

// The engine of the RandomX jobs that share a major version and a seed hash.
// Its hashers fail a batch with ErrorKind::Stopped when the context has moved
// to another seed (a newer job is on its way, or the run stops).
class RandomXEngine final : public PowEngine {
  public:
    RandomXEngine(std::uint8_t major_version, std::shared_ptr<RandomXContext> context,
                  const SeedHash& seed);

    // RandomX hashes one nonce at a time; `lanes` only matters to CryptoNight.
    // A replaced hasher is released before the new one's virtual machine is made.
    std::unique_ptr<PowHasher> make_hasher(
        std::uint32_t lanes = 1, std::unique_ptr<PowHasher> replaced = nullptr) const override;
    Result<Hash> hash_blob(HashingBlob& blob, std::uint32_t nonce,
                           std::uint64_t height) const override;

    const SeedHash& seed() const { return seed_; }

  private:
    std::shared_ptr<RandomXContext> context_;
    SeedHash seed_;
};

// The RandomX options of a run: the configured memory mode and JIT, with the
// dataset built by as many threads as the run hashes with.
RandomXOptions run_randomx_options(bool fast_mode, bool secure_jit, std::uint64_t threads);

}  // namespace zol
