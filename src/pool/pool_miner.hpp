#pragma once
// The mining phase of one pool-mode run: log in, start the hashing threads and
// the run's tasks (job dispatcher, keep-alive, statistics), wait for the
// threads, and report why mining ended.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mining/mining_job.hpp"
#include "mining/mining_stats.hpp"
#include "mining/thread_plan.hpp"
#include "monitor/telemetry.hpp"
#include "pool/pool_hashing.hpp"
#include "pool/share_sink.hpp"
#include "pool/stratum_client.hpp"
#include "pow/engine_source.hpp"
#include "pow/randomx_options.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"

namespace zol {

struct PoolTimings {
    std::chrono::milliseconds connect_limit{15'000};
    std::chrono::milliseconds keepalive_period{30'000};
    std::chrono::milliseconds stats_period{30'000};
    std::chrono::milliseconds stop_poll{100};
    // While a backup pool is mined, how often the first pool is tried again.
    std::chrono::milliseconds first_pool_retry{60'000};
    // Limits of the client itself (TCP connect, wait for a reply).
    StratumTimings client{};
    TunerTimings tuning{};  // `--intensity auto`
};

// Who logs in, and how the nonces are shared with the pool.
struct PoolAccount {
    std::string wallet;  // the address part
    std::string password{"x"};
    // NiceHash nonce mode whatever the pool announces.
    bool nicehash = false;
};

// What every connection of a pool-mode run shares: the statistics record,
// the hash counter, when the run began, and the RandomX state (made at the
// first connection that needs it), so that a reconnection neither restarts
// the counts nor rebuilds the cache or dataset of an unchanged seed.
struct PoolRunShared {
    std::shared_ptr<SharedStats> stats = std::make_shared<SharedStats>();
    std::shared_ptr<std::atomic<std::uint64_t>> total_hashes =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    // The engine of each job: the same engine for every connection, so the
    // threads keep their hashers. Null: the miner makes its own.
    std::shared_ptr<EngineSource> engines;
    // The hashing threads; null: the miner makes its own, ended with it.
    std::shared_ptr<PoolHashing> hashing;
};

class PoolMiner : public std::enable_shared_from_this<PoolMiner> {
  public:
    // `randomx` sets up the RandomX context made at the first RandomX job
    // (unless `shared` brings the run's engines); `shared` holds the run's
    // counts so far.
    PoolMiner(PoolAccount account, std::shared_ptr<StratumClient> client, ThreadPlan threads,
              Runtime& runtime, PoolTimings timings, RandomXOptions randomx = {},
              PoolRunShared shared = {});

    // Called once the login has returned the first job, before mining starts.
    void on_login(std::function<void()> observer) { on_login_ = std::move(observer); }

    // Logs in, mines until the user stops it and returns success; or returns
    // "Connection to pool lost" when the pool connection went away during
    // mining, the failure of the login, of the first job or of starting the
    // threads, or "Every mining thread has stopped: {why}" when every hashing
    // thread ended on its own. Blocks the calling thread, which must not be
    // one of the run time's.
    Result<void> start();

    // Ends mining on the user's request: clears `running` and closes the
    // connection, which ends the reader and with it the job dispatcher.
    void stop();

    // Feeds `telemetry` from this run: threads, shares, and the connection to
    // `pool_url` (shown as it is) while logged in. Call before `start`.
    void set_telemetry(std::shared_ptr<monitor::Telemetry> telemetry, std::string pool_url) {
        telemetry_ = std::move(telemetry);
        pool_url_ = std::move(pool_url);
    }

    // True once `start` has returned; the run's tasks end when they see it.
    bool finished() const { return finished_->load(); }

    const std::shared_ptr<SharedStats>& stats() const { return stats_; }
    const std::shared_ptr<std::atomic<std::uint64_t>>& total_hashes() const {
        return total_hashes_;
    }

  private:
    PoolAccount account_;
    std::function<void()> on_login_;
    std::shared_ptr<StratumClient> client_;
    std::shared_ptr<SharedStats> stats_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<std::atomic<std::uint64_t>> total_hashes_;
    std::shared_ptr<std::atomic<bool>> finished_;
    std::atomic<bool> stop_requested_{false};
    ThreadPlan threads_;
    Runtime& runtime_;
    PoolTimings timings_;
    std::shared_ptr<monitor::Telemetry> telemetry_;
    std::string pool_url_;
    std::chrono::steady_clock::time_point began_;
    std::shared_ptr<EngineSource> engines_;
    std::mutex hashing_mutex_;  // `hashing_` is set by `start` and read by `stop`
    std::shared_ptr<PoolHashing> hashing_;
};

// Polls `shutdown` and stops the miner when it is set; ends without a word
// when the miner's run has finished on its own.
asio::awaitable<void> stop_watcher(std::shared_ptr<std::atomic<bool>> shutdown,
                                   std::shared_ptr<PoolMiner> miner,
                                   std::chrono::milliseconds poll);

}  // namespace zol
