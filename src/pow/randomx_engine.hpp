#pragma once
// RandomX in the mining core: the engine of one (major version, seed hash)
// pair, whose per-thread hashers hash against a run's shared RandomXContext,
// and RandomXRun, which owns that context for one run (solo or pool).
//
// At job intake, before a RandomX job is published, the job source calls
// RandomXRun::engine_for on a thread that may block: it creates the context
// at the first RandomX job, makes the job's seed current (the hashing threads
// pause while the cache, and in fast mode the dataset, is rebuilt) and
// returns the engine the job is to carry.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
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
    std::unique_ptr<PowHasher> make_hasher(std::uint32_t lanes = 1) const override;
    Result<Hash> hash_blob(std::span<std::uint8_t> blob, std::uint32_t nonce,
                           std::uint64_t height) const override;

    const SeedHash& seed() const { return seed_; }

  private:
    std::shared_ptr<RandomXContext> context_;
    SeedHash seed_;
};

// The RandomX options of a run: the configured memory mode and JIT, with the
// dataset built by as many threads as the run hashes with.
RandomXOptions run_randomx_options(bool fast_mode, bool secure_jit, std::uint64_t threads);

// The RandomX state of one run.
class RandomXRun {
  public:
    explicit RandomXRun(RandomXOptions options) : options_(std::move(options)) {}
    ~RandomXRun() { stop(); }
    RandomXRun(const RandomXRun&) = delete;
    RandomXRun& operator=(const RandomXRun&) = delete;

    // For a job of major version 12 or above: fails when it has no seed
    // hash; otherwise creates the context if there is none yet (and logs its
    // large pages), makes the seed current and returns the RandomX engine of
    // the major version and seed (the same one while both stay). Returns
    // null for versions below 12, whose engine stays as it is. Blocks for a
    // rebuild: call it where blocking is allowed.
    Result<std::shared_ptr<const PowEngine>> engine_for(std::uint8_t major_version,
                                                        const std::optional<SeedHash>& seed);

    // Ends a rebuild in progress and lets paused threads go; later prepare
    // calls fail. Safe from any thread.
    void stop();

    // Undoes `stop` for the next connection of a pool run, which keeps the
    // context and with it the cache or dataset of the current seed.
    void resume();

    // The context, once the first RandomX job made it.
    std::shared_ptr<RandomXContext> context() const;

  private:
    RandomXOptions options_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::shared_ptr<RandomXContext> context_;
    std::shared_ptr<const RandomXEngine> engine_;  // of the last prepared job
};

}  // namespace zol
