#pragma once
// The per-run statistics record of both mining modes and its console report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/guarded.hpp"

namespace zol {

struct MiningStats {
    std::uint64_t hashes = 0;
    std::uint64_t blocks_found = 0;
    std::uint64_t shares_found = 0;
    std::uint64_t accepted_shares = 0;
    std::uint64_t rejected_shares = 0;
    std::uint64_t uptime_secs = 0;
    double hashrate = 0.0;
    std::uint64_t current_difficulty = 0;
    std::uint64_t current_height = 0;
    std::uint64_t network_hashrate = 0;
    std::uint64_t network_difficulty = 0;
};

using SharedStats = Guarded<MiningStats>;

// Prints the "Mining Statistics" heading (log) and the five-line table
// (standard output), followed by `windows` (the rate windows line) when it
// is not empty. Takes a copy: the record's lock is not held while printing.
void print_mining_stats(const MiningStats& stats, std::string_view windows = {});

}  // namespace zol
