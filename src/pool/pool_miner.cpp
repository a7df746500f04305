#include "pool/pool_miner.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mining/job_intake.hpp"
#include "mining/stats_task.hpp"
#include "mining/worker.hpp"
#include "utils/log.hpp"
#include "utils/peer_text.hpp"

namespace zol {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest single wait of a task, so that every task notices the end of its
// run promptly even while it waits for a long period.
constexpr milliseconds kTaskSlice{100};

asio::awaitable<void> sleep_for(milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits `period`; true when it passed with `running` still set, false as soon
// as `running` is found cleared.
asio::awaitable<bool> sleep_while_running(milliseconds period, const std::atomic<bool>& running) {
    const auto deadline = Clock::now() + period;
    while (running.load()) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero())
            co_return true;
        co_await sleep_for(std::min(left, kTaskSlice));
    }
    co_return false;
}

asio::awaitable<void> job_dispatcher(std::shared_ptr<std::atomic<bool>> running, JobReceiver jobs,
                                     std::shared_ptr<PoolHashing> hashing,
                                     std::shared_ptr<const JobIntake> intake, Runtime* runtime,
                                     std::shared_ptr<std::atomic<bool>> connection_lost,
                                     bool pool_nonce_byte, std::uint64_t origin) {
    auto& log = log::pool();
    while (running->load()) {
        // Woken by each job and by the end of the connection's reader.
        std::optional<StratumJob> job = co_await jobs.receive();
        if (!job) {
            if (running->load()) {
                log.error("❌ Stratum connection lost - job receiver channel closed");
                log.info("💡 Stopping mining threads for reconnection...");
                connection_lost->store(true);
                running->store(false);
                hashing->wake();
            }
            co_return;
        }
        if (!running->load())
            co_return;
        Result<void> applied;
        if (auto next = job_from_stratum(*job, pool_nonce_byte); !next) {
            applied = next.take_error();
        } else {
            next->origin = origin;
            applied = co_await intake->offer(std::make_shared<MiningJob>(std::move(next).value()),
                                             *runtime);
        }
        if (!applied) {
            if (!running->load())
                co_return;
            log.warn("Ignoring job {} at height {}: {}; mining continues with the previous job",
                     escape_control(job->job_id), job->height, applied.error().message);
            continue;
        }
        log.debug("Job applied to mining threads | Height: {} | Job ID: {}", job->height,
                  escape_control(job->job_id));
    }
}

asio::awaitable<void> keepalive_task(std::shared_ptr<std::atomic<bool>> running,
                                     std::shared_ptr<StratumClient> client, Runtime* runtime,
                                     milliseconds period) {
    while (co_await sleep_while_running(period, *running)) {
        // The request blocks until its bounded reply wait ends; keep it off
        // the run time's task threads. (A named job: GCC 12 destroys lambda
        // temporaries of a co_await expression twice.)
        auto job = [client] { return client->send_keepalive(); };
        Result<void> sent = co_await runtime->spawn_blocking(std::move(job));
        if (!sent && running->load())
            log::pool().warn("Keepalive failed: {}", sent.error().message);
    }
}

}  // namespace

PoolMiner::PoolMiner(PoolAccount account, std::shared_ptr<StratumClient> client, ThreadPlan threads,
                     Runtime& runtime, PoolTimings timings, RandomXOptions randomx,
                     PoolRunShared shared)
    : account_(std::move(account)),
      client_(std::move(client)),
      stats_(std::move(shared.stats)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      total_hashes_(std::move(shared.total_hashes)),
      finished_(std::make_shared<std::atomic<bool>>(false)),
      threads_(std::move(threads)),
      runtime_(runtime),
      timings_(timings),
      began_(shared.began),
      engines_(shared.engines ? std::move(shared.engines)
                              : std::make_shared<EngineSource>(std::move(randomx))),
      hashing_(std::move(shared.hashing)) {}

void PoolMiner::stop() {
    stop_requested_.store(true);
    running_->store(false);
    engines_->stop();  // a seed change in progress would hold the threads
    {
        // The threads end now, not after the connection's tasks have noticed.
        std::lock_guard lock(hashing_mutex_);
        if (hashing_)
            hashing_->halt();
    }
    client_->close();
}

Result<void> PoolMiner::start() {
    auto& log = log::pool();
    // Whatever ends this run also ends its tasks and its stop watcher.
    struct Finish {
        PoolMiner& m;
        ~Finish() {
            m.running_->store(false);
            m.finished_->store(true);
            if (m.telemetry_)
                m.telemetry_->pool_disconnected();
        }
    } finish{*this};

    // The previous connection's end stopped the run's RandomX state; a stop
    // of this one that came first keeps it stopped.
    engines_->resume();
    if (stop_requested_.load())
        engines_->stop();
    running_->store(true);
    if (stop_requested_.load())
        running_->store(false);  // stopped before the run began
    JobReceiver jobs = client_->start_reader();

    auto first_job = client_->login(account_.wallet, account_.password);
    if (!first_job) {
        // A login cut short by Ctrl+C (the stop closes the connection) is a
        // user stop, not a failure.
        if (stop_requested_.load())
            return {};
        return first_job.take_error();
    }
    if (on_login_)
        on_login_();
    const bool nicehash = account_.nicehash || client_->pool_nicehash();
    if (nicehash) {
        log.info("NiceHash nonce mode ({}): the pool owns the nonce's top byte",
                 account_.nicehash ? "--nicehash" : "announced by the pool");
    }
    if (telemetry_)
        telemetry_->pool_connected(pool_url_, std::string(dialect_name(client_->dialect())));
    // From the login on the pool hears from us, also while the first RandomX
    // cache or dataset builds (minutes in fast mode on a slow machine): a
    // quiet connection would be declared dead on both sides.
    runtime_.spawn(keepalive_task(running_, client_, &runtime_, timings_.keepalive_period));

    {
        std::lock_guard lock(hashing_mutex_);
        if (!hashing_)
            hashing_ = std::make_shared<PoolHashing>(threads_, stats_, total_hashes_, telemetry_);
        if (stop_requested_.load())
            hashing_->halt();  // the stop came before the threads were known
    }
    const std::uint64_t origin = hashing_->next_origin();
    auto first = job_from_stratum(*first_job, nicehash);
    if (!first)
        return first.take_error();
    first->origin = origin;
    // Whatever ends the run lets threads paused by a seed change go, and
    // leaves the hashing threads without this connection's jobs.
    struct Detach {
        EngineSource& engines;
        PoolHashing& hashing;
        std::uint64_t origin;
        ~Detach() {
            engines.stop();
            hashing.detach(origin);
        }
    } detach{*engines_, *hashing_, origin};
    auto intake = std::make_shared<const JobIntake>(
        engines_, [hashing = hashing_](std::shared_ptr<const MiningJob> job) {
            hashing->publish(std::move(job));
        });
    auto prepared = intake->prepare(std::move(first).value());
    if (!prepared)
        return prepared.take_error();
    log.info("✓ PoW engine initialized for version {}", (*prepared)->major_version);

    auto submit = [client = client_](std::string_view job_id, std::uint32_t nonce,
                                     std::string_view hash_hex) {
        return client->submit_share(job_id, nonce, hash_hex);
    };
    if (auto started = hashing_->attach(submit, std::move(prepared).value()); !started)
        return started;

    runtime_.spawn(mining_stats_task(
        StatsTaskInputs{stats_, running_, total_hashes_, hashing_->slot(), timings_.stats_period,
                        /*report_at_start=*/false, telemetry_, began_}));
    auto connection_lost = std::make_shared<std::atomic<bool>>(false);
    runtime_.spawn(job_dispatcher(running_, std::move(jobs), hashing_, intake, &runtime_,
                                  connection_lost, nicehash, origin));

    // Until the connection ends (a loss, a stop) or every thread has failed.
    hashing_->wait_while(*running_);
    running_->store(false);
    if (stop_requested_.load() || hashing_->threads_ended()) {
        // The run ends here: the threads go with it.
        return hashing_->stop();
    }
    if (connection_lost->load()) {
        log.info("Mining threads wait for the next connection, keeping their memory");
        return make_error("Connection to pool lost", ErrorKind::Transport);
    }
    return {};
}

asio::awaitable<void> stop_watcher(std::shared_ptr<std::atomic<bool>> shutdown,
                                   std::shared_ptr<PoolMiner> miner, milliseconds poll) {
    while (!miner->finished()) {
        if (shutdown->load()) {
            log::pool().info("Stopping mining...");
            miner->stop();
            co_return;
        }
        co_await sleep_for(poll);
    }
}

}  // namespace zol
