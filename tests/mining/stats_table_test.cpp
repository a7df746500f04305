/*
 * Checks the text of the mining statistics table, first the single cell formatters and then whole
 * tables from build_stats_table. The tables are compared as exact strings or by the position of
 * their separators, so a change to padding, rounding or units shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "mining/stats_table.hpp"

namespace zol {
namespace {

TEST(StatsFormat, Cells) {
    EXPECT_EQ(format_uptime(0), "00h 00m 00s");
    // 3725 is 3600 + 120 + 5. Hours are not rolled over into days, so the next case shows 100h.
    EXPECT_EQ(format_uptime(3725), "01h 02m 05s");
    EXPECT_EQ(format_uptime(100 * 3600), "100h 00m 00s");
    EXPECT_EQ(format_hashrate(1234.5), "1234.50 H/s (1.23 KH/s)");
    EXPECT_EQ(format_hashrate(0.0), "0.00 H/s (0.00 KH/s)");
    EXPECT_EQ(format_temperature(45.0f), "45.0°C");
    // A missing reading and a NaN reading are told apart: only the missing one becomes N/A.
    EXPECT_EQ(format_temperature(std::nullopt), "N/A");
    EXPECT_EQ(format_temperature(NAN), "nan°C");
}

TEST(StatsFormat, SoloTableLayout) {
    MiningStats stats;
    stats.uptime_secs = 3725;
    stats.hashrate = 1234.5;
    stats.current_height = 1001;
    stats.hashes = 16000;
    // A column is as wide as the longer of its header and value, plus a space on each side: the
    // 23-character hashrate cell gives a rule of 25 dashes. Fields left unset print as zeros.
    const StatsTable t = build_stats_table(stats, std::nullopt);
    EXPECT_EQ(t.header,
              "| Uptime      | Hashrate                | Height | Hashes | Shares (A/R) | "
              "CPU Temp | Net Hashrate | Net Diff |");
    EXPECT_EQ(t.values,
              "| 01h 02m 05s | 1234.50 H/s (1.23 KH/s) | 1001   | 16000  | 0/0          | "
              "N/A      | 0.00 MH/s    | 0.00M    |");
    EXPECT_EQ(t.top_rule,
              "+-------------+-------------------------+--------+--------+--------------+"
              "----------+--------------+----------+");
    EXPECT_EQ(t.middle_rule,
              "+=============+=========================+========+========+==============+"
              "==========+==============+==========+");
    EXPECT_EQ(t.bottom_rule, t.top_rule);
}

TEST(StatsFormat, LongCellsWidenTheirColumns) {
    MiningStats stats;
    stats.current_height = 123456789012ULL;
    stats.accepted_shares = 1234567;
    stats.rejected_shares = 89;
    stats.network_hashrate = 12'345'678'900ULL;
    stats.network_difficulty = 987'654'321'000ULL;
    const StatsTable t = build_stats_table(stats, std::nullopt);
    // Network figures are divided by a million and rounded to two decimals: 12345678900 gives
    // 12345.68 MH/s. The 10-character share cell is shorter than its 12-character header, so it is
    // padded instead.
    EXPECT_NE(t.values.find("| 123456789012 |"), std::string::npos);
    EXPECT_NE(t.values.find("| 1234567/89   |"), std::string::npos);
    EXPECT_NE(t.values.find("| 12345.68 MH/s |"), std::string::npos);
    EXPECT_NE(t.values.find("| 987654.32M |"), std::string::npos);
    // Every column separator sits at the same byte offset on all lines.
    ASSERT_EQ(t.header.size(), t.top_rule.size());
    // Equal lengths are asserted first because the loop indexes these lines by the rule's offsets.
    // With N/A as the temperature the lines are plain ASCII, so bytes and columns agree; a degree
    // sign takes two bytes in UTF-8.
    ASSERT_EQ(t.values.size(), t.top_rule.size());
    for (std::size_t i = 0; i < t.top_rule.size(); ++i) {
        const bool rule_edge = t.top_rule[i] == '+';
        EXPECT_EQ(t.header[i] == '|', rule_edge) << "offset " << i;
        EXPECT_EQ(t.values[i] == '|', rule_edge) << "offset " << i;
        EXPECT_EQ(t.middle_rule[i] == '+', rule_edge) << "offset " << i;
    }
}

}  // namespace
}  // namespace zol
