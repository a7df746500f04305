/*
 * Runs one pool session from login to the last joined mining thread. StratumCoordinator::start
 * logs in, checks the first job, starts the workers and then three tasks on the runtime:
 * statistics, job dispatch and keepalive. New jobs go from the client's channel through the
 * dispatcher into the shared PoolWork, where the workers read them. All of them watch the same
 * running flag, and clearing it, by a stop or by the dispatcher when the connection is lost, ends
 * the run. stop_watcher turns an outside shutdown flag into a call of stop.
 */
#include "stratum/stratum_coordinator.hpp"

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

#include "stratum/test_overrides.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest single wait of a task, so that every task notices the end of its
// run promptly even while it waits for a long period.
constexpr milliseconds kTaskSlice{100};
// How often the dispatcher looks for a new job when none is queued.
constexpr milliseconds kJobPoll{10};

asio::awaitable<void> sleep_for(milliseconds duration) {
    // The timer lives in the coroutine's frame, so it lasts until the wait is over, and no thread
    // is held meanwhile.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits `period`; true when it passed with `running` still set, false as soon
// as `running` is found cleared.
asio::awaitable<bool> sleep_while_running(milliseconds period, const std::atomic<bool>& running) {
    // The deadline is fixed once, so slices that wake late don't add up. A period of 250 ms is
    // waited as 100, 100 and about 50 ms. The flag is tested before the time left, so a stop
    // during the last slice still gives false.
    const auto deadline = Clock::now() + period;
    while (running.load()) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left <= milliseconds::zero())
            co_return true;
        co_await sleep_for(std::min(left, kTaskSlice));
    }
    co_return false;
}

// Decodes a job's hex blob for the workers; the failure text is the reason
// the job cannot be mined.
Result<std::vector<std::uint8_t>> decode_job_blob(const StratumJob& job) {
    // Used for the first job only, where a bad blob ends the run. The dispatcher decodes later
    // jobs itself because it can skip a bad one and keep the previous job.
    auto bytes = from_hex(job.blob);
    if (!bytes)
        return make_error("Failed to decode block blob: " + bytes.error().message);
    if (bytes->empty())
        return make_error("Empty block blob");
    return bytes;
}

std::string short_blob_text(std::size_t size) {
    return "Block blob too short: " + std::to_string(size) + " bytes, need at least " +
           std::to_string(kMinBlobSize);
}

// The parameters are taken by value so that the coroutine's frame shares ownership of them; the
// task may still be asleep when start returns.
asio::awaitable<void> job_dispatcher(std::shared_ptr<std::atomic<bool>> running, JobReceiver jobs,
                                     std::shared_ptr<PoolWork> work,
                                     std::shared_ptr<std::atomic<bool>> connection_lost) {
    auto& log = log::stratum();
    while (running->load()) {
        std::optional<StratumJob> job = jobs.try_receive();
        if (!job) {
            // A closed channel is also an empty one, so jobs queued before the connection ended
            // are taken first. A job that arrives between the two calls keeps closed() false and
            // is received in the next round.
            if (jobs.closed()) {
                // When the flag is already cleared, the channel closed after a stop, which must
                // not be reported as a lost connection.
                if (running->load()) {
                    log.error("❌ Stratum connection lost - job receiver channel closed");
                    log.info("💡 Stopping mining threads for reconnection...");
                    // Set before the running flag is cleared: that flag releases the workers, and
                    // start reads connection_lost once they are joined. In the other order start
                    // could report a normal end.
                    connection_lost->store(true);
                    running->store(false);
                }
                co_return;
            }
            co_await sleep_for(kJobPoll);
            continue;
        }
        auto bytes = from_hex(job->blob);
        if (!bytes)
            continue;  // not hex: keep mining the previous job
        if (!blob_holds_nonce(*bytes)) {
            log.warn("Ignoring job {} at height {}: {}; mining continues with the previous job",
                     job->job_id, job->height, short_blob_text(bytes->size()));
            continue;
        }
        // Copied for the log line, because the job is moved into its slot before that line is
        // written.
        const std::uint64_t height = job->height;
        const std::string job_id = job->job_id;
        work->current_job.replace(std::move(*job));
        work->current_blob.replace(std::move(*bytes));
        log.debug("Job applied to mining threads | Height: {} | Job ID: {}", height, job_id);
    }
}

asio::awaitable<void> keepalive_task(std::shared_ptr<std::atomic<bool>> running,
                                     std::shared_ptr<StratumClient> client, Runtime* runtime,
                                     milliseconds period) {
    // The first keepalive goes out after one full period, and the next period starts only when the
    // last request has ended, so two never overlap. A failure is only logged; the end of the run
    // is left to the dispatcher, which sees the job channel close.
    while (co_await sleep_while_running(period, *running)) {
        // The request blocks until its bounded reply wait ends; keep it off
        // the run time's task threads. (A named job: GCC 12 destroys lambda
        // temporaries of a co_await expression twice.)
        auto job = [client] { return client->send_keepalive(); };
        Result<void> sent = co_await runtime->spawn_blocking(std::move(job));
        if (!sent && running->load())
            log::stratum().warn("Keepalive failed: {}", sent.error().message);
    }
}

asio::awaitable<void> pool_stats_task(std::shared_ptr<SharedStats> stats,
                                      std::shared_ptr<std::atomic<bool>> running,
                                      std::shared_ptr<std::atomic<std::uint64_t>> total_hashes,
                                      std::shared_ptr<PoolWork> work, milliseconds period) {
    const auto start = Clock::now();
    auto last_report = start;
    std::uint64_t last_total = 0;
    while (co_await sleep_while_running(period, *running)) {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - last_report).count();
        const std::uint64_t total = total_hashes->load();
        // The rate covers the time since the last report, not the whole run: a total that goes
        // from 12000 to 18000 in 10 seconds gives 600 hashes per second.
        const double rate = elapsed > 0 ? static_cast<double>(total - last_total) / elapsed : 0.0;
        const StratumJob job = work->current_job.snapshot();
        stats->write([&](MiningStats& s) {
            s.hashes = total;
            s.hashrate = rate;
            s.current_difficulty = job.share_diff;
            s.current_height = job.height;
            s.network_difficulty = job.network_difficulty;
            s.network_hashrate = job.network_hashrate;
            s.uptime_secs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
            print_mining_stats(s);
        });
        // Keeps the total that was reported rather than reading the counter again, so hashes made
        // during the report count towards the next interval.
        last_total = total;
        last_report = now;
    }
}

}  // namespace

PoolTimings PoolTimings::from_environment() {
    // Each default is passed as its own fallback, so an unset or unusable variable leaves that
    // timing unchanged.
    PoolTimings t;
    t.connect_limit = env_millis("ZOL_TEST_CONNECT_LIMIT_MS", t.connect_limit);
    t.keepalive_period = env_millis("ZOL_TEST_KEEPALIVE_MS", t.keepalive_period);
    t.stats_period = env_millis("ZOL_TEST_STATS_MS", t.stats_period);
    t.client.reply_timeout = env_millis("ZOL_TEST_REPLY_TIMEOUT_MS", t.client.reply_timeout);
    t.client.idle_limit = env_millis("ZOL_TEST_IDLE_LIMIT_MS", t.client.idle_limit);
    t.client.write_timeout = env_millis("ZOL_TEST_WRITE_TIMEOUT_MS", t.client.write_timeout);
    return t;
}

StratumCoordinator::StratumCoordinator(std::string wallet, std::shared_ptr<StratumClient> client,
                                       std::uint64_t threads, Runtime& runtime, PoolTimings timings)
    : wallet_(std::move(wallet)),
      client_(std::move(client)),
      stats_(std::make_shared<SharedStats>()),
      running_(std::make_shared<std::atomic<bool>>(false)),
      total_hashes_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      finished_(std::make_shared<std::atomic<bool>>(false)),
      threads_(threads),
      runtime_(runtime),
      timings_(timings) {}

void StratumCoordinator::stop() {
    // The order matters. The stop request is recorded first, so that a login broken by the close
    // is taken for a user stop, and the running flag is cleared before the channel can close, so
    // that the dispatcher reports no lost connection. Closing the client also releases workers
    // that wait for a share's verdict, which start would otherwise have to wait for.
    stop_requested_.store(true);
    running_->store(false);
    client_->close();
}

Result<void> StratumCoordinator::start() {
    auto& log = log::stratum();
    // Whatever ends this run also ends its tasks and its stop watcher.
    struct Finish {
        StratumCoordinator& c;
        ~Finish() {
            c.running_->store(false);
            c.finished_->store(true);
        }
    } finish{*this};

    running_->store(true);
    // The reader must run before the login, since it is the reader that delivers the login's
    // reply.
    JobReceiver jobs = client_->start_reader();

    auto first_job = client_->login(wallet_);
    if (!first_job) {
        // A login cut short by Ctrl+C (the stop closes the connection) is a
        // user stop, not a failure.
        if (stop_requested_.load())
            return {};
        return first_job.take_error();
    }
    log.info("Starting {} mining threads...", threads_);

    auto blob = decode_job_blob(*first_job);
    if (!blob)
        return blob.take_error();
    if (!blob_holds_nonce(*blob))
        return make_error(short_blob_text(blob->size()));

    // The first byte exists, as an empty blob was refused above.
    const std::uint8_t major_version = (*blob)[0];
    auto engine = PowEngine::create(major_version);
    if (!engine)
        return engine.take_error();
    log.info("✓ PoW engine initialized for version {}", major_version);

    auto work = std::make_shared<PoolWork>();
    // Both slots are filled before the first worker starts, so no worker finds them empty.
    work->current_job.replace(std::move(*first_job));
    work->current_blob.replace(std::move(*blob));

    PoolWorkerContext context{
        engine.value(),
        work,
        total_hashes_,
        running_,
        [client = client_](std::string_view job_id, std::uint32_t nonce,
                           std::string_view hash_hex) {
            return client->submit_share(job_id, nonce, hash_hex);
        },
        stats_,
    };
    // The stride equals the number of workers: with three, worker 0 takes nonces 0, 3, 6 and
    // worker 1 takes 1, 4, 7.
    const auto stride = static_cast<std::uint32_t>(threads_);
    std::vector<std::thread> workers;
    workers.reserve(threads_);
    for (std::uint64_t i = 0; i < threads_; ++i) {
        try {
            workers.emplace_back([i, stride, context] { pool_worker(i, stride, context); });
        } catch (const std::system_error& e) {
            // Threads already started must be joined, since destroying a joinable std::thread
            // terminates the program, and they leave their loop only once the flag is cleared.
            running_->store(false);
            for (auto& w : workers)
                w.join();
            return make_error(std::string("failed to spawn thread: ") + e.what());
        }
    }

    // The tasks are spawned after the last worker, so a failed thread start leaves none behind.
    // Jobs that arrived in the meantime wait in the channel.
    runtime_.spawn(pool_stats_task(stats_, running_, total_hashes_, work, timings_.stats_period));
    auto connection_lost = std::make_shared<std::atomic<bool>>(false);
    runtime_.spawn(job_dispatcher(running_, std::move(jobs), work, connection_lost));
    runtime_.spawn(keepalive_task(running_, client_, &runtime_, timings_.keepalive_period));

    for (auto& w : workers)
        w.join();
    log.info("All mining threads stopped");

    // Only a lost connection gets the Transport kind; a run ended by stop returns success.
    if (connection_lost->load())
        return make_error("Connection to pool lost", ErrorKind::Transport);
    return {};
}

asio::awaitable<void> stop_watcher(std::shared_ptr<std::atomic<bool>> shutdown,
                                   std::shared_ptr<StratumCoordinator> coordinator,
                                   milliseconds poll) {
    // Ends by itself when the run finishes first, so no watcher outlives its run by more than
    // about one poll interval.
    while (!coordinator->finished()) {
        if (shutdown->load()) {
            log::stratum().info("Stopping mining...");
            coordinator->stop();
            co_return;
        }
        co_await sleep_for(poll);
    }
}

}  // namespace zol
