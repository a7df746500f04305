#include "pool/pool_miner.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "mining/job_intake.hpp"
#include "utils/log.hpp"
#include "utils/peer_text.hpp"

namespace zol {
namespace {

using std::chrono::milliseconds;

asio::awaitable<void> job_dispatcher(std::shared_ptr<RunStop> connection, JobReceiver jobs,
                                     std::shared_ptr<const JobIntake> intake, Runtime* runtime,
                                     std::shared_ptr<std::atomic<bool>> connection_lost,
                                     bool pool_nonce_byte, std::uint64_t origin) {
    auto& log = log::pool();
    while (!connection->requested()) {
        // Woken by each job and by the end of the connection's reader.
        std::optional<StratumJob> job = co_await jobs.receive();
        if (!job) {
            if (!connection->requested()) {
                log.error("❌ Stratum connection lost - job receiver channel closed");
                log.info("💡 Stopping mining threads for reconnection...");
                connection_lost->store(true);
                connection->request();
            }
            co_return;
        }
        if (connection->requested())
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
            if (connection->requested())
                co_return;
            log.warn("Ignoring job {} at height {}: {}; mining continues with the previous job",
                     escape_control(job->job_id), job->height, applied.error().message);
            continue;
        }
        log.debug("Job applied to mining threads | Height: {} | Job ID: {}", job->height,
                  escape_control(job->job_id));
    }
}

asio::awaitable<void> keepalive_task(std::shared_ptr<RunStop> connection,
                                     std::shared_ptr<StratumClient> client, Runtime* runtime,
                                     milliseconds period) {
    while (co_await connection->async_sleep_for(period)) {
        // The request blocks until its bounded reply wait ends; keep it off
        // the run time's task threads. (A named job: GCC 12 destroys lambda
        // temporaries of a co_await expression twice.)
        auto job = [client] { return client->send_keepalive(); };
        Result<void> sent = co_await runtime->spawn_blocking(std::move(job));
        if (!sent && !connection->requested())
            log::pool().warn("Keepalive failed: {}", sent.error().message);
    }
}

}  // namespace

PoolMiner::PoolMiner(PoolAccount account, std::shared_ptr<StratumClient> client,
                     std::shared_ptr<PoolHashing> hashing, Runtime& runtime, PoolTimings timings)
    : account_(std::move(account)),
      client_(std::move(client)),
      hashing_(std::move(hashing)),
      runtime_(runtime),
      timings_(timings) {}

void PoolMiner::stop() {
    stop_requested_.store(true);
    connection_->request();
    // The threads end now, not after the connection's tasks have noticed; a
    // seed change in progress lets them go.
    hashing_->halt();
    client_->close();
}

Result<void> PoolMiner::start() {
    auto& log = log::pool();
    MiningRun& run = hashing_->run();
    // Whatever ends this connection also ends its tasks.
    struct Finish {
        PoolMiner& m;
        ~Finish() {
            m.connection_->request();
            if (m.telemetry_)
                m.telemetry_->pool_disconnected();
        }
    } finish{*this};

    // The previous connection's end stopped the run's RandomX state; a stop
    // of the run keeps it stopped.
    run.engines()->resume();
    if (run.stop()->requested())
        run.engines()->stop();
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
    runtime_.spawn(keepalive_task(connection_, client_, &runtime_, timings_.keepalive_period));

    const std::uint64_t origin = hashing_->next_origin();
    auto first = job_from_stratum(*first_job, nicehash);
    if (!first)
        return first.take_error();
    first->origin = origin;
    // Whatever ends the connection lets threads paused by a seed change go,
    // and leaves the hashing threads without this connection's jobs.
    struct Detach {
        EngineSource& engines;
        PoolHashing& hashing;
        std::uint64_t origin;
        ~Detach() {
            engines.stop();
            hashing.detach(origin);
        }
    } detach{*run.engines(), *hashing_, origin};
    auto intake = std::make_shared<const JobIntake>(
        run.engines(), [hashing = hashing_](std::shared_ptr<const MiningJob> job) {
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

    run.spawn_stats_task(runtime_, timings_.stats_period, /*report_at_start=*/false, connection_);
    auto connection_lost = std::make_shared<std::atomic<bool>>(false);
    runtime_.spawn(job_dispatcher(connection_, std::move(jobs), intake, &runtime_, connection_lost,
                                  nicehash, origin));

    // Until the connection ends (a loss, a stop) or every thread has failed.
    hashing_->wait_while(*connection_);
    connection_->request();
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

}  // namespace zol
