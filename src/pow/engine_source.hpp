#pragma once
// Where a run's jobs get their engines. One source per run (pool mode: per
// process, kept across connections): the CryptoNight engine of a major
// version, or the RandomX engine of a major version and seed hash, whose
// RandomX context (cache, and in fast mode dataset) the source owns.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "pow/pow_engine.hpp"
#include "pow/randomx_context.hpp"
#include "pow/randomx_engine.hpp"
#include "pow/randomx_options.hpp"
#include "utils/result.hpp"

namespace zol {

class EngineSource {
  public:
    explicit EngineSource(RandomXOptions randomx = {}) : options_(std::move(randomx)) {}
    ~EngineSource() { stop(); }
    EngineSource(const EngineSource&) = delete;
    EngineSource& operator=(const EngineSource&) = delete;

    // The engine of a job of `major_version`, the same one while the
    // version (and seed) stay; a new version logs "Initializing PoW engine:
    // algorithm=..., major_version=...". From version 12 on the job needs
    // `seed`: the first such job creates the RandomX context (and logs its
    // large pages), and a seed change rebuilds the cache or dataset while
    // the hashing threads pause. Blocks for that: call it where blocking is
    // allowed. Fails with ErrorKind::Stopped after `stop`.
    Result<std::shared_ptr<const PowEngine>> engine_for(std::uint8_t major_version,
                                                        const std::optional<SeedHash>& seed);

    // Ends a rebuild in progress and lets paused threads go; later RandomX
    // requests fail. Safe from any thread.
    void stop();

    // Undoes `stop` for the next connection of a pool run, which keeps the
    // context and with it the cache or dataset of the current seed.
    void resume();

    // The RandomX context, once the first RandomX job made it.
    std::shared_ptr<RandomXContext> randomx_context() const;

  private:
    Result<std::shared_ptr<const PowEngine>> randomx_engine(std::uint8_t major_version,
                                                            const SeedHash& seed);

    RandomXOptions options_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::uint8_t announced_version_ = 0;  // 0: none yet
    std::shared_ptr<const PowEngine> cryptonight_;
    std::shared_ptr<RandomXContext> context_;
    std::shared_ptr<const RandomXEngine> randomx_;  // of the last RandomX job
};

}  // namespace zol
