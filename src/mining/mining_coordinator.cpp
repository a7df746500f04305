/*
 * Runs solo mining from node check to shutdown. A coroutine first gathers the template and engine,
 * and the calling thread then starts the workers and the background tasks, and blocks until the
 * workers end. Workers, refresh task and statistics task share the template, the counters and the
 * running flag through shared pointers. Found blocks travel over a channel whose closing depends
 * on the workers releasing their senders, so the shutdown order matters: workers first, then the
 * submission task.
 */
#include "mining/mining_coordinator.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "mining/block_on.hpp"
#include "mining/block_submission.hpp"
#include "mining/found_blocks.hpp"
#include "mining/solo_stats.hpp"
#include "randomx/pow_engine.hpp"
#include "utils/log.hpp"

namespace zol {

// The running flag is read once per pass, before the wait, so after a stop the task can still
// sleep out its period and make one more request before it ends. It takes its arguments by value,
// which keeps them alive across every suspension.
asio::awaitable<void> template_refresh_task(std::shared_ptr<RpcClient> client,
                                            std::string wallet_address,
                                            std::shared_ptr<std::atomic<bool>> running,
                                            std::shared_ptr<SharedTemplate> current_template,
                                            std::shared_ptr<SharedStats> stats,
                                            std::chrono::milliseconds period) {
    using Clock = std::chrono::steady_clock;
    auto& log = log::mining();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Ticks advance by whole periods from this point and not from the end of a request. With a 5 s
    // period and a request of 12 s, the ticks at 5 and 10 s are already past, so two passes follow
    // without waiting.
    auto next_tick = Clock::now();  // first pass at once; late ticks catch up at once
    // Zero means that nothing was installed yet. The first fetched template is therefore installed
    // even if its height equals that of the template the workers started with.
    std::uint64_t last_height = 0;

    while (running->load()) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
        next_tick += period;

        auto fetched = co_await client->get_block_template(wallet_address);
        if (!fetched) {
            log.warn("Failed to get new template: {}", fetched.error().message);
            // The last height is left alone, so the next tick tries again while the workers keep
            // their present template.
            continue;
        }
        BlockTemplate& t = fetched.value();
        if (t.height == last_height)
            continue;
        if (last_height == 0) {
            log.info("📦 Received block template | Height: {} | Difficulty: {}", t.height,
                     t.difficulty);
        } else {
            log.info("⛏️  New block! Height: {} → {} | Difficulty: {} | Workers updated",
                     last_height, t.height, t.difficulty);
        }
        last_height = t.height;
        // Both values are copied out before the template is moved away, because the statistics
        // need them afterwards.
        const std::uint64_t height = t.height;
        const std::uint64_t difficulty = t.difficulty;
        current_template->replace(std::move(t));
        stats->write([&](MiningStats& s) {
            s.current_difficulty = difficulty;
            s.current_height = height;
        });
    }
}

// What the preparation hands to the start: both parts are there, or an error is returned instead.
struct MiningCoordinator::Prepared {
    BlockTemplate first_template;
    std::shared_ptr<const PowEngine> engine;
};

std::shared_ptr<MiningCoordinator> MiningCoordinator::create(const MinerConfig& config,
                                                             std::shared_ptr<RpcClient> client,
                                                             SoloTimings timings) {
    return std::make_shared<MiningCoordinator>(config, std::move(client), timings);
}

MiningCoordinator::MiningCoordinator(const MinerConfig& config, std::shared_ptr<RpcClient> client,
                                     SoloTimings timings)
    : wallet_address_(config.wallet_address),
      client_(std::move(client)),
      stats_(std::make_shared<SharedStats>()),
      running_(std::make_shared<std::atomic<bool>>(false)),
      total_hashes_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      threads_(config.threads),
      timings_(timings) {}

// The steps run from cheap to specific, and the first hard failure ends them: connection,
// template, version, algorithm, engine. Node information is the exception, as it can only cause a
// warning.
asio::awaitable<Result<MiningCoordinator::Prepared>> MiningCoordinator::prepare() {
    auto& log = log::mining();
    log.info("Starting mining coordinator...");
    log.info("  Threads: {}", threads_);
    log.info("  Wallet: {}", wallet_address_);

    log.info("Testing connection to node...");
    if (auto connected = co_await client_->test_connection(); !connected) {
        co_return connected.take_error();
    }
    log.info("✓ Connected to node!");

    auto info = co_await client_->get_info();
    // The test for a failed request comes first, since the other two read the value. A failed
    // request, an unsynchronized node and a status other than OK all lead to the same warning, and
    // mining goes on.
    if (!info || !info->synchronized || info->status != "OK") {
        log.warn("⚠ Node is not synchronized! Mining may not be effective.");
    }

    log.info("Getting initial block template...");
    auto tmpl = co_await client_->get_block_template(wallet_address_);
    if (!tmpl)
        co_return tmpl.take_error();
    log.info("✓ Block template received!");
    log.info("  Height: {}", tmpl->height);
    log.info("  Difficulty: {}", tmpl->difficulty);

    auto version = tmpl->major_version();
    if (!version)
        co_return version.take_error();
    log.info("  Major version: {}", *version);
    // RandomX templates are refused here, before an engine is created, so only CryptoNight
    // versions get past this point.
    if (tmpl->requires_randomx()) {
        log.info("Algorithm: RandomX (HF v12+)");
        co_return make_error(std::string(kRandomXRefusal));
    }
    log.info("Algorithm: CryptoNight (HF v{}) ✓", *version);
    auto engine = PowEngine::create(*version);
    if (!engine)
        co_return engine.take_error();
    co_return Prepared{std::move(tmpl.value()), std::move(engine.value())};
}

Result<void> MiningCoordinator::start(Runtime& runtime) {
    auto& log = log::mining();
    // Set before any worker or task exists, because they take a false flag as the signal to end.
    running_->store(true);

    auto prepared = block_on_value(runtime, prepare());
    if (!prepared)
        return prepared.take_error();
    Prepared& p = prepared.value();

    // The template is copied, not moved, because its difficulty and height are read again below
    // for the statistics.
    auto current_template = std::make_shared<SharedTemplate>(p.first_template);
    auto [sender, receiver] = make_found_block_channel(runtime.executor());
    stats_->write([&](MiningStats& s) {
        s.current_difficulty = p.first_template.difficulty;
        s.current_height = p.first_template.height;
    });

    log.info("Spawning {} mining threads...", threads_);
    // The stride equals the worker count, held between 1 and 4294967295. Four threads get indexes
    // 0 to 3 and stride 4; a count of 0 gives 1, and 4294967296 is capped where a bare cast would
    // wrap to 0.
    const auto stride = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::max<std::uint64_t>(threads_, 1), std::numeric_limits<std::uint32_t>::max()));
    std::vector<std::thread> workers;
    workers.reserve(threads_);
    for (std::uint64_t i = 0; i < threads_; ++i) {
        SoloWorkerInputs inputs{current_template,
                                total_hashes_,
                                running_,
                                sender,
                                static_cast<std::uint32_t>(i),
                                stride,
                                timings_.template_check};
        try {
            // The lambda is mutable so that the engine and inputs can be moved out of its captures
            // into the worker.
            workers.emplace_back([engine = p.engine, in = std::move(inputs)]() mutable {
                solo_worker(std::move(engine), std::move(in));
            });
        } catch (const std::system_error& e) {
            // Workers already started are still joinable, and destroying their vector would call
            // std::terminate. The process leaves through _Exit, which runs no destructors and need
            // not flush streams, hence the explicit flush before it.
            std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
            std::fflush(stderr);
            std::_Exit(101);
        }
    }
    // Only the workers hold senders now: the channel closes when the last ends.
    sender = FoundBlockSender();
    log.info("✓ All mining threads started!");

    // The submission task is awaited at the end so that a block already being
    // handed in when mining stops is not cut off by the process exit.
    auto submission_done = asio::co_spawn(
        runtime.context(), block_submission_task(client_, stats_, std::move(receiver), running_),
        asio::use_future);
    // Neither of these two tasks is awaited, unlike the submission task.
    runtime.spawn(solo_stats_task(stats_, running_, total_hashes_, std::chrono::steady_clock::now(),
                                  current_template, timings_.stats_period));
    runtime.spawn(template_refresh_task(client_, wallet_address_, running_, current_template,
                                        stats_, timings_.refresh_period));

    // Joining comes before the wait on the submission task: the last worker to end drops the last
    // sender, which closes the channel.
    for (auto& worker : workers)
        worker.join();
    submission_done.wait();

    log.info("Mining stopped.");
    return {};
}

}  // namespace zol
