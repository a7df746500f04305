#pragma once
// Console logging. Every module logs through the logger of its target:
//   "zol_miner"          start-up and the mode drivers   -> log::miner()
//   "zol_miner::mining"  solo mining and statistics       -> log::mining()
//   "zol_miner::stratum" pool mining                      -> log::stratum()
//   "zol_miner::randomx" the proof-of-work engine         -> log::randomx()
// Lines are "%Y-%m-%d [%H:%M:%S] LEVEL message" on standard error.

#include <spdlog/spdlog.h>

namespace zol::log {

spdlog::logger& miner();
spdlog::logger& mining();
spdlog::logger& stratum();
spdlog::logger& randomx();

// Installs the process-wide console logging: line format, the ZOL_LOG level
// filter and the ZOL_LOG_STYLE colour choice. Called once at start-up, before
// the command line is read. Loggers used before this call write with defaults.
void setup_logging();

}  // namespace zol::log
