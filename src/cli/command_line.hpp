#pragma once
// Reads MinerConfig from the process arguments, the environment and the
// configuration file named by -c/--config, without printing or exiting, so
// that the outcome of an argument list can be examined.
//
// Precedence for every setting: the command line, then its environment
// variable (ZOL_RPC_URL, ZOL_WALLET_ADDRESS, ZOL_WORKER_ID, ZOL_HTTP_TOKEN,
// ZOL_POOL_PASS), then the configuration file, then the default. A variable
// set to the empty string counts as set, except ZOL_POOL_PASS.
//
// The configuration file is TOML: one `long-option-name = value` per line,
// with `#` comments; text in double (or single) quotes, numbers bare, flags
// `true` or `false`, e.g.
//     rpc-url = "stratum+tcp://pool.example.org:3333"
//     threads = 2
//     fast-mode = true
// Only a regular file of at most kMaxConfigFileBytes is read. A file that is
// not one, cannot be read, a line that is not `key = value`, an unknown or
// repeated key, a value of the wrong kind or one the option refuses is an
// error (status 1) naming the file and, where there is one, the line.

#include <cstddef>
#include <optional>
#include <string>

#include "cli/miner_config.hpp"

namespace zol::cli {

inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

struct ParseOutcome {
    std::optional<MinerConfig> config;  // set when the program should go on
    int exit_status = 0;  // otherwise: 0 after help/version, 2 on command-line errors,
                          // 1 on configuration-file errors
    std::string out;      // text for standard output (help, version)
    std::string err;      // text for standard error (the error)
};

// Reads the arguments (argv[0] is the program).
ParseOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace zol::cli
