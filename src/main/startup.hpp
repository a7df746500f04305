#pragma once
// The program's start-up sequence: banners, configuration summary, mode choice
// and the exit status.

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/miner_config.hpp"
#include "monitor/service_notify.hpp"
#include "pow/randomx_mode_choice.hpp"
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

// What the stall watchdog does about a hashing thread that has not finished a
// batch for `limit`: an ERROR line naming it, STOPPING=1 to the service
// manager, `Error: "..."` on standard error and exit status 1 at once (the
// stuck thread cannot be joined).
[[noreturn]] void end_stalled_run(std::uint32_t thread, std::chrono::milliseconds limit,
                                  const monitor::ServiceNotifier& notifier);

// Everything after the run time exists: logging, configuration, banner,
// validation, summary and the chosen mode. Returns the exit status (see
// utils/fatal.hpp for the list).
int run_main_task(int argc, char** argv, Runtime& runtime);

}  // namespace zol
