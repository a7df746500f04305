/*
 * Turns a statistics record into a bordered console table. Printing reads the CPU temperature,
 * formats one row of cells under fixed headers, logs a heading and then writes the coloured lines
 * to standard output. Colour is added only once the lines are complete, so it plays no part in the
 * column widths.
 */
#include "mining/mining_stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "mining/stats_table.hpp"
#include "utils/color.hpp"
#include "utils/log.hpp"
#include "utils/temperature.hpp"

namespace zol {

std::string format_uptime(std::uint64_t secs) {
    // Days are not split off: 90061 seconds gives "25h 01m 01s".
    return fmt::format("{:02}h {:02}m {:02}s", secs / 3600, (secs % 3600) / 60, secs % 60);
}

std::string format_hashrate(double hashes_per_sec) {
    return fmt::format("{:.2f} H/s ({:.2f} KH/s)", hashes_per_sec, hashes_per_sec / 1000.0);
}

std::string format_temperature(std::optional<float> celsius) {
    if (!celsius)
        return "N/A";
    return fmt::format("{:.1f}°C", *celsius);
}

StatsTable build_stats_table(const MiningStats& stats, std::optional<float> celsius) {
    constexpr std::size_t kColumns = 8;
    const std::array<std::string, kColumns> headers{"Uptime",       "Hashrate",     "Height",
                                                    "Hashes",       "Shares (A/R)", "CPU Temp",
                                                    "Net Hashrate", "Net Diff"};
    // Same order as the headers: the loop below pairs the two arrays by index.
    const std::array<std::string, kColumns> cells{
        format_uptime(stats.uptime_secs),
        format_hashrate(stats.hashrate),
        std::to_string(stats.current_height),
        std::to_string(stats.hashes),
        fmt::format("{}/{}", stats.accepted_shares, stats.rejected_shares),
        format_temperature(celsius),
        fmt::format("{:.2f} MH/s", static_cast<double>(stats.network_hashrate) / 1e6),
        fmt::format("{:.2f}M", static_cast<double>(stats.network_difficulty) / 1e6),
    };

    // Widths are byte lengths, so only ASCII cells line up exactly.
    StatsTable table;
    for (std::size_t i = 0; i < kColumns; ++i) {
        // The wider of header and cell sets the column, so the padding subtractions below cannot
        // wrap. "Height" (6) over "3000000" (7) gives width 7: nine rule characters, two spaces
        // after the header and one after the value.
        const std::size_t width = std::max(headers[i].size(), cells[i].size());
        table.top_rule.append("+").append(width + 2, '-');
        table.middle_rule.append("+").append(width + 2, '=');
        table.header.append("| ").append(headers[i]).append(width - headers[i].size() + 1, ' ');
        table.values.append("| ").append(cells[i]).append(width - cells[i].size() + 1, ' ');
    }
    table.top_rule += "+";
    table.middle_rule += "+";
    table.header += "|";
    table.values += "|";
    // Copied only after the closing corner is added, so both rules are complete.
    table.bottom_rule = table.top_rule;
    return table;
}

void print_mining_stats(const MiningStats& stats, std::string_view windows) {
    using color::Color;
    const StatsTable table = build_stats_table(stats, cpu_temperature());
    std::fputs("\n", stdout);
    // Pushes the blank line out of the stdio buffer before the heading goes through the logger.
    std::fflush(stdout);
    log::mining().info(color::bold("⛏️  Mining Statistics", Color::BrightYellow));
    const std::string out =
        color::paint(table.top_rule, Color::BrightCyan) + "\n" +
        color::bold(table.header, Color::BrightYellow) + "\n" +
        color::paint(table.middle_rule, Color::BrightCyan) + "\n" +
        color::paint(table.values, Color::BrightGreen) + "\n" +
        color::paint(table.bottom_rule, Color::BrightCyan) + "\n" +
        (windows.empty() ? std::string() : color::paint(windows, Color::BrightGreen) + "\n") + "\n";
    // One write for the whole table instead of one per line.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace zol
