#pragma once
// The command-line reader behind MinerConfig::from_command_line, without the
// process exit, so that the outcome of an argument list can be examined.

#include <optional>
#include <string>

#include "cli/miner_config.hpp"

namespace zol::cli {

struct ParseOutcome {
    std::optional<MinerConfig> config;  // set when the program should go on
    int exit_status = 0;                // otherwise: 0 after help/version, 2 on errors
    std::string out;                    // text for standard output (help, version)
    std::string err;                    // text for standard error (parser errors)
};

// Reads the arguments (argv[0] is the program) and the environment fallbacks
// "ZOL_RPC_URL", "ZOL_WALLET_ADDRESS" and "ZOL_WORKER_ID".
ParseOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace zol::cli
