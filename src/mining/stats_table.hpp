#pragma once
// Text of the statistics table, apart from the console output.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mining/mining_stats.hpp"

namespace zol {

// "01h 02m 05s"; hours grow past 99.
std::string format_uptime(std::uint64_t secs);

// "1234.50 H/s (1.23 KH/s)".
std::string format_hashrate(double hashes_per_sec);

// "45.0°C", or "N/A" without a reading.
std::string format_temperature(std::optional<float> celsius);

struct StatsTable {
    std::string top_rule;
    std::string header;
    std::string middle_rule;
    std::string values;
    std::string bottom_rule;
};

// The five uncoloured table lines for `stats` with the given temperature.
StatsTable build_stats_table(const MiningStats& stats, std::optional<float> celsius);

}  // namespace zol
