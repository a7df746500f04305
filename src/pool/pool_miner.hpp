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
#include <string>

#include "mining/intensity_tuner.hpp"
#include "mining/mining_job.hpp"
#include "monitor/telemetry.hpp"
#include "pool/pool_hashing.hpp"
#include "pool/share_sink.hpp"
#include "pool/stratum_client.hpp"
#include "utils/result.hpp"
#include "utils/run_stop.hpp"
#include "utils/runtime.hpp"

namespace zol {

struct PoolTimings {
    std::chrono::milliseconds connect_limit{15'000};
    std::chrono::milliseconds keepalive_period{30'000};
    std::chrono::milliseconds stats_period{30'000};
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

class PoolMiner : public std::enable_shared_from_this<PoolMiner> {
  public:
    // One connection of the run whose hashing threads, counts and engines
    // `hashing` holds (kept across connections).
    PoolMiner(PoolAccount account, std::shared_ptr<StratumClient> client,
              std::shared_ptr<PoolHashing> hashing, Runtime& runtime, PoolTimings timings);

    // Called once the login has returned the first job, before mining starts.
    void on_login(std::function<void()> observer) { on_login_ = std::move(observer); }

    // Logs in, mines until the user stops it and returns success; or returns
    // "Connection to pool lost" when the pool connection went away during
    // mining, the failure of the login, of the first job or of starting the
    // threads, or "Every mining thread has stopped: {why}" when every hashing
    // thread ended on its own. Blocks the calling thread, which must not be
    // one of the run time's.
    Result<void> start();

    // Ends mining on the user's request: stops the connection and the
    // threads, and closes the connection, which ends the reader and with it
    // the job dispatcher. Safe from any thread, also before `start`.
    void stop();

    // Feeds `telemetry` from this run: threads, shares, and the connection to
    // `pool_url` (shown as it is) while logged in. Call before `start`.
    void set_telemetry(std::shared_ptr<monitor::Telemetry> telemetry, std::string pool_url) {
        telemetry_ = std::move(telemetry);
        pool_url_ = std::move(pool_url);
    }

  private:
    PoolAccount account_;
    std::function<void()> on_login_;
    std::shared_ptr<StratumClient> client_;
    std::shared_ptr<PoolHashing> hashing_;
    // The connection's stop: its tasks end with it.
    std::shared_ptr<RunStop> connection_ = std::make_shared<RunStop>();
    std::atomic<bool> stop_requested_{false};
    Runtime& runtime_;
    PoolTimings timings_;
    std::shared_ptr<monitor::Telemetry> telemetry_;
    std::string pool_url_;
};

}  // namespace zol
