#pragma once
// Console logging. Every module logs through the logger of its target:
//   "zol_miner"          start-up and the mode drivers   -> log::miner()
//   "zol_miner::mining"  solo mining and statistics       -> log::mining()
//   "zol_miner::stratum" pool mining                      -> log::stratum()
//   "zol_miner::randomx" the proof-of-work engine         -> log::randomx()
// Lines are "%Y-%m-%d [%H:%M:%S] LEVEL message" on standard error.

#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace zol::log {

spdlog::logger& miner();
spdlog::logger& mining();
spdlog::logger& stratum();
spdlog::logger& randomx();

// Installs the process-wide console logging: line format, the ZOL_LOG level
// filter and the ZOL_LOG_STYLE colour choice. Called once at start-up, before
// the command line is read. Loggers used before this call write with defaults.
void setup_logging();

namespace detail {

// A ZOL_LOG value: comma-separated directives "level", "target" or
// "target=level". A bare target enables every level for it.
struct FilterDirective {
    std::string target;  // empty: the global level
    spdlog::level::level_enum level;
};
using Filter = std::vector<FilterDirective>;

Result<Filter> parse_filter(std::string_view filter_text);

// The level of `target`: the directive with the longest target that is a
// prefix of it; INFO when none matches. Global directives are not used: the
// program's default level INFO replaces them.
spdlog::level::level_enum level_for(const Filter& filter, std::string_view target);

// One console line, newline included.
std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view message);

// `text` without terminal escape sequences.
std::string strip_escapes(std::string_view text);

}  // namespace detail
}  // namespace zol::log
