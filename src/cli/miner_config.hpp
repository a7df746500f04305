#pragma once
// All settings of the miner, read once from the command line (with
// environment fallbacks for the URL, the wallet and the worker id).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/result.hpp"

namespace zol {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kDefaultRpcUrl = "http://127.0.0.1:18071/json_rpc";
inline constexpr std::string_view BASE58_ALPHABET =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

struct MinerConfig {
    std::string rpc_url{kDefaultRpcUrl};
    std::string wallet_address;
    std::optional<std::string> worker_id;
    std::uint64_t threads = 0;  // 0: auto-detect
    std::uint8_t intensity = 3;
    bool debug = false;
    bool quiet = false;
    std::uint64_t stats_interval = 10;
    std::uint64_t refresh_interval = 5;
    std::optional<std::string> config;
    bool fast_mode = false;
    std::optional<std::string> cpu_affinity;
    float donate_level = 1.0f;

    // Parses the process arguments; on a parser error (status 2) or a
    // help/version request (status 0) it prints and ends the process.
    static MinerConfig from_command_line(int argc, char** argv);

    // The first validation rule that fails, in order; no side effects.
    Result<void> validate() const;
};

struct WalletParts {
    std::string address;
    std::optional<std::string> suffix;
};

// Splits a wallet value at its first "." into the address and the suffix.
WalletParts split_wallet(std::string_view wallet);

}  // namespace zol
