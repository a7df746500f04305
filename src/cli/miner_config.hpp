#pragma once
// All settings of the miner, read once at start-up from the command line, the
// environment (URL, wallet and worker id) and an optional configuration file.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pool/pool_dialect.hpp"

#include "utils/result.hpp"

namespace zol {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kDefaultRpcUrl = "http://127.0.0.1:18071/json_rpc";
inline constexpr std::string_view BASE58_ALPHABET =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// An `rpc_url` that begins with one of these (exact, case-sensitive) selects
// pool mode: plain TCP, or TLS under either of its two usual names.
inline constexpr std::string_view kPoolUrlScheme = "stratum+tcp://";
inline constexpr std::string_view kPoolTlsSchemes[] = {"stratum+ssl://", "stratum+tls://"};

// Whether `url` uses one of the TLS pool schemes.
inline bool is_tls_pool_url(std::string_view url) {
    for (std::string_view scheme : kPoolTlsSchemes) {
        if (url.starts_with(scheme))
            return true;
    }
    return false;
}

// Whether `rpc_url` selects pool mode.
inline bool is_pool_url(std::string_view rpc_url) {
    return rpc_url.starts_with(kPoolUrlScheme) || is_tls_pool_url(rpc_url);
}

inline constexpr std::string_view kDefaultPoolPassword = "x";

// Periods used when --stats-interval / --refresh-interval are not given.
inline constexpr std::chrono::seconds kDefaultStatsInterval{30};
inline constexpr std::chrono::seconds kDefaultRefreshInterval{5};
// Largest accepted value of either interval, in seconds (one day).
inline constexpr std::uint64_t kMaxIntervalSeconds = 86400;

// The monitoring endpoint's address when --http-host is not given.
inline constexpr std::string_view kDefaultHttpHost = "127.0.0.1";

inline constexpr std::uint8_t kMinIntensity = 1;
inline constexpr std::uint8_t kMaxIntensity = 5;

// How RandomX keeps its data: `Auto` picks fast mode when the memory for the
// dataset is available (see pow/randomx_mode_choice.hpp).
enum class RandomXModeSetting { Auto, Fast, Light };

struct MinerConfig {
    std::string rpc_url{kDefaultRpcUrl};
    std::string wallet_address;
    std::optional<std::string> worker_id;
    std::uint64_t threads = 0;  // 0: auto-detect
    // Hashes in flight per hashing thread, 1..5 after validation; none
    // ("auto", the default): measured per algorithm while mining. Values
    // above 255 are stored as 255 (and fail validation like any value > 5).
    std::optional<std::uint8_t> intensity;
    bool debug = false;
    bool quiet = false;
    std::optional<std::uint64_t> stats_interval;    // seconds; absent: 30
    std::optional<std::uint64_t> refresh_interval;  // seconds; absent: 5
    std::optional<std::string> config;              // the configuration file read
    bool fast_mode = false;                         // the same as randomx_mode Fast
    RandomXModeSetting randomx_mode = RandomXModeSetting::Auto;
    // RandomX JIT code pages never writable and executable at once (slower).
    bool randomx_secure_jit = false;
    // The text of --cpu-affinity (a processor list such as "0,2-3"), unparsed.
    std::optional<std::string> cpu_affinity;
    float donate_level = 1.0f;  // accepted and validated; there is no donation
    // The monitoring endpoint: no server when the port is absent or 0.
    std::optional<std::uint64_t> http_port;
    std::string http_host{kDefaultHttpHost};
    std::optional<std::string> http_token;  // Bearer token every request must carry
    // Log lines are appended to this file as well as written to the console.
    std::optional<std::string> log_file;
    // Pool mode: the login password (standard dialect), the dialect, the
    // NiceHash nonce mode, a pinned TLS certificate (unparsed text) and the
    // backup pools, tried in order when the pool in use is lost.
    std::string pool_password{kDefaultPoolPassword};
    DialectChoice pool_dialect = DialectChoice::Auto;
    bool nicehash = false;
    std::optional<std::string> tls_fingerprint;
    std::vector<std::string> backup_urls;

    // The first validation rule that fails, in order; no side effects.
    Result<void> validate() const;

    // Whether the monitoring endpoint is to be served.
    bool serves_http() const { return http_port && *http_port != 0; }

    // The statistics table's period and the solo template refresh period:
    // the option's value, or the default when it was not given.
    std::chrono::seconds stats_period() const {
        return stats_interval ? std::chrono::seconds(*stats_interval) : kDefaultStatsInterval;
    }
    // The RandomX mode asked for: `--fast-mode` means Fast.
    RandomXModeSetting randomx_mode_asked() const {
        return fast_mode ? RandomXModeSetting::Fast : randomx_mode;
    }
    std::chrono::seconds refresh_period() const {
        return refresh_interval ? std::chrono::seconds(*refresh_interval) : kDefaultRefreshInterval;
    }
};

struct WalletParts {
    std::string address;
    std::optional<std::string> suffix;
};

// Splits a wallet value at its first "." into the address and the suffix.
WalletParts split_wallet(std::string_view wallet);

}  // namespace zol
