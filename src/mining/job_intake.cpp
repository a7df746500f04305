/*
 * Gives a decoded job its engine by major version and seed, then either returns it or hands it to
 * the publish callback as a const job. An engine error ends both paths early.
 */
#include "mining/job_intake.hpp"

#include <utility>

namespace zol {

Result<std::shared_ptr<const MiningJob>> JobIntake::prepare(MiningJob job) const {
    auto engine = engines_->engine_for(job.major_version, job.seed_hash);
    if (!engine)
        return engine.take_error();
    job.engine = std::move(engine).value();
    return std::make_shared<const MiningJob>(std::move(job));
}

asio::awaitable<Result<void>> JobIntake::offer(std::shared_ptr<MiningJob> pending,
                                               Runtime& runtime) const {
    // The closure holds its own shared pointers, so the source and the job outlive the suspension
    // while a pool thread runs it.
    auto take_engine = [engines = engines_, pending] {
        return engines->engine_for(pending->major_version, pending->seed_hash);
    };
    // Only a RandomX seed change can take long; a CryptoNight engine is at hand.
    Result<std::shared_ptr<const PowEngine>> engine;
    if (algorithm_of_version(pending->major_version) == Algorithm::RandomX)
        engine = co_await runtime.spawn_blocking(std::move(take_engine));
    else
        engine = take_engine();
    if (!engine)
        co_return engine.take_error();
    pending->engine = std::move(engine).value();
    // Published last, since readers get a const job whose engine must already be set.
    publish_(std::move(pending));
    co_return Result<void>{};
}

}  // namespace zol
