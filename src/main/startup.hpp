#pragma once
// The program's start-up sequence: banners, configuration summary, mode choice
// and the exit status.

#include <string>

#include "cli/miner_config.hpp"
#include "randomx/randomx_mode_choice.hpp"
#include "utils/runtime.hpp"

namespace zol {

// The start banner: block letters, the title rule and the version.
std::string banner_text();
void print_banner();

// Replaces the configuration's RandomX mode setting (auto, or fast through
// `--fast-mode`) with the mode the run will use, chosen against `memory`, and
// returns the choice with its INFO line.
RandomXModeChoice resolve_randomx_mode(MinerConfig& config, const MemoryInfo& memory);

// The configuration summary, one INFO line each on "zol_miner"; the URL is
// printed with its password masked.
void print_configuration(const MinerConfig& config);

std::string stopped_banner_text();
void print_stopped_banner();

// Everything after the run time exists: logging, configuration, banner,
// validation, summary and the chosen mode. Returns the exit status (see
// utils/fatal.hpp for the list).
int run_main_task(int argc, char** argv, Runtime& runtime);

}  // namespace zol
