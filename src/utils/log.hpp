#pragma once
// Console logging. Every module logs through the logger of its role:
//   "zol_miner"          start-up and the mode drivers    -> log::miner()
//   "zol_miner::mining"  hashing threads, tuner, statistics -> log::mining()
//   "zol_miner::solo"    solo mode                        -> log::solo()
//   "zol_miner::pool"    pool mode                        -> log::pool()
//   "zol_miner::pow"     the proof-of-work engines        -> log::pow()
// ZOL_LOG also takes the names of earlier versions: "zol_miner::stratum"
// for pool, "zol_miner::randomx" for pow, and "zol_miner::mining" covers
// solo too unless solo is named.
// Lines are "%Y-%m-%d [%H:%M:%S] LEVEL message" on standard error, and also,
// without colours, appended to the log file when one is open.
//
// Verbosity: every target logs INFO and above; `-d/--debug` lowers that to
// DEBUG and `-q/--quiet` raises it to WARN (see set_verbosity). A target that
// ZOL_LOG names keeps the level ZOL_LOG gives it in every case.
//
// Lines that must survive quiet mode (a found block) are written through
// the target's notable logger at INFO:
//   log::notable(log::mining()).info("...");
// It prints whenever the target would print INFO without --quiet, so it
// changes nothing outside quiet mode. Use it only for such rare, important
// events; per-share, per-job and per-template lines use the plain logger.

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
spdlog::logger& solo();
spdlog::logger& pool();
spdlog::logger& pow();

// Installs the process-wide console logging: line format, the ZOL_LOG level
// filter and the ZOL_LOG_STYLE colour choice. Called once at start-up, before
// the command line is read. Loggers used before this call write with defaults.
void setup_logging();

enum class Verbosity { Normal, Debug, Quiet };

// The options' verbosity: Debug when `debug` is set (it wins over `quiet`),
// Quiet when only `quiet` is, else Normal.
Verbosity verbosity_from(bool debug, bool quiet);

// Applies the verbosity to every target (ZOL_LOG's target levels stay in
// force). Called once the command line has been read.
void set_verbosity(Verbosity verbosity);

// Appends every later log line to `path` (created with mode 0640 when
// missing) as well; fails with the reason when it cannot be opened.
Result<void> open_log_file(const std::string& path);

// Opens the log file's path again (after logrotate moved it away). On
// failure the old file stays in use and the reason is returned.
Result<void> reopen_log_file();

// The companion of `target` for lines that survive quiet mode: same name and
// output, its level what `target` would have at Normal verbosity.
spdlog::logger& notable(spdlog::logger& target);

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
// prefix of it (a legacy name standing for its new one, an explicit name
// winning a tie); when none matches, INFO (Normal), DEBUG (Debug) or WARN
// (Quiet). Global directives are not used: the program's default level
// replaces them.
spdlog::level::level_enum level_for(const Filter& filter, std::string_view target,
                                    Verbosity verbosity = Verbosity::Normal);

// One console line, newline included.
std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view message);

// `text` without terminal escape sequences.
std::string strip_escapes(std::string_view text);

}  // namespace detail
}  // namespace zol::log
