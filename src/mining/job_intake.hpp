#pragma once
// The one way a mode's job becomes the threads' work: a decoded job (from a
// block template or a pool's job) gets its engine from the run's
// EngineSource, which may block while a RandomX seed change rebuilds the
// cache or dataset, and is then published whole.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "mining/mining_job.hpp"
#include "pow/engine_source.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"

namespace zol {

class JobIntake {
  public:
    using Publish = std::function<void(std::shared_ptr<const MiningJob>)>;

    JobIntake(std::shared_ptr<EngineSource> engines, Publish publish)
        : engines_(std::move(engines)), publish_(std::move(publish)) {}

    // The job with its engine, not published: a mode's first job, which
    // starts (or resumes) the hashing threads. Blocks for a RandomX seed.
    Result<std::shared_ptr<const MiningJob>> prepare(MiningJob job) const;

    // Takes the engine (a RandomX one on the run time's blocking pool: the
    // task threads never wait for a rebuild) and publishes the job. On failure nothing is
    // published: the threads keep the job they have.
    // (The job comes shared: GCC 12 warns about a coroutine frame that a
    // struct with strings is copied into.)
    asio::awaitable<Result<void>> offer(std::shared_ptr<MiningJob> job, Runtime& runtime) const;

    EngineSource& engines() const { return *engines_; }

  private:
    std::shared_ptr<EngineSource> engines_;
    Publish publish_;
};

}  // namespace zol
