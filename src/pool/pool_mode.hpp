#pragma once
// One pool-mode run: from the configured stratum+tcp URL to the end of mining.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/miner_config.hpp"
#include "pool/pool_miner.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"

namespace zol {

struct StratumEndpoint {
    std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
    std::uint16_t port = 0;
    bool tls = false;

    // "host:port", with an IPv6 address in brackets.
    std::string text() const;
};

// "stratum+tcp://host:port" (or "stratum+tcp://[IPv6 address]:port") into host
// and port.
Result<StratumEndpoint> parse_stratum_url(std::string_view url);

// Any pool URL: "stratum+tcp://", or "stratum+ssl://" / "stratum+tls://"
// for TLS, then host:port as for parse_stratum_url.
Result<StratumEndpoint> parse_pool_url(std::string_view url);

// What pool mode learns in one run and keeps for the next ones.
struct PoolModeState {
    // Each pool's dialect once chosen (by the option or by the pool's answer);
    // pool 0 is --rpc-url, then the backups in order.
    std::vector<std::optional<PoolDialect>> dialects;
    std::size_t pool = 0;      // the pool in use
    std::size_t failures = 0;  // failed runs on it since it last logged in
    // The hashing threads, counts and RandomX state of the whole run, kept
    // across connections; made at the first connection.
    std::shared_ptr<PoolHashing> hashing;
};

// The configured worker id when there is one (even empty), else the wallet's
// suffix, else "worker_" and the first 8 bytes of the wallet address.
std::string choose_worker_id(const std::optional<std::string>& configured,
                             const WalletParts& wallet);

// Connects, logs in and mines until `shutdown` stops (success), the
// connection is lost ("Connection to pool lost") or another error ends it.
// A stop while it connects ends it at once with an error of kind Stopped.
// Sets `mining_started` when it logged in and received its first job. The
// connection's reader has ended when it returns.
// With the automatic dialect, a zolnet login that the pool answers as a
// standard-dialect pool is followed at once by a standard one on a new
// connection, and the choice is kept in `state`. With backup pools, the
// failure after a lost connection and one failed reconnection moves `state`
// to the next pool (wrapping round); while a backup is mined the first pool
// is tried every `first_pool_retry`, and once it takes the login the run
// moves back to it at once. `telemetry`, when given, is fed by the run.
Result<void> run_pool_mode(MinerConfig config, std::shared_ptr<RunStop> shutdown, Runtime& runtime,
                           const PoolTimings& timings, bool& mining_started, PoolModeState& state,
                           std::shared_ptr<monitor::Telemetry> telemetry = nullptr);

}  // namespace zol
