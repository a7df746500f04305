#pragma once
// One pool-mode run: from the configured stratum+tcp URL to the end of mining.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/miner_config.hpp"
#include "stratum/pool_miner.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"

namespace zol {

struct StratumEndpoint {
    std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
    std::uint16_t port = 0;

    // "host:port", with an IPv6 address in brackets.
    std::string text() const;
};

// "stratum+tcp://host:port" (or "stratum+tcp://[IPv6 address]:port") into host
// and port.
Result<StratumEndpoint> parse_stratum_url(std::string_view url);

// The configured worker id when there is one (even empty), else the wallet's
// suffix, else "worker_" and the first 8 bytes of the wallet address.
std::string choose_worker_id(const std::optional<std::string>& configured,
                             const WalletParts& wallet);

// Connects, logs in and mines until `shutdown` is set (success), the
// connection is lost ("Connection to pool lost") or another error ends it.
// A stop while it connects ends it at once with an error of kind Stopped.
// Sets `mining_started` when it logged in and received its first job. The
// connection's reader has ended when it returns.
// `telemetry`, when given, is fed by the run.
Result<void> run_pool_mode(MinerConfig config, std::shared_ptr<std::atomic<bool>> shutdown,
                           Runtime& runtime, const PoolTimings& timings, bool& mining_started,
                           std::shared_ptr<monitor::Telemetry> telemetry = nullptr);

}  // namespace zol
