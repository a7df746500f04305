#pragma once
// zol-miner (or another program of the project) as a child process for the
// end-to-end tests, on the shared harness (child_process.hpp): started with
// the test's environment less its ZOL_* variables and CLICOLOR_FORCE, plus
// NO_COLOR=1 unless the test sets colours itself, plus the test's variables.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_wallet.hpp"

namespace zol::test {

class MinerProcess : public ChildProcess {
  public:
    // zol-miner with `args`.
    MinerProcess(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
    MinerProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
};

// zol-miner with one thread, worker "rig7", at the test pool on `port` of
// 127.0.0.1 (URL scheme `scheme`) or at the pool URL `url`, with `env` added
// to the test's environment and `extra_args` after its own arguments.
std::unique_ptr<MinerProcess> start_pool_miner(std::uint16_t port,
                                               const std::map<std::string, std::string>& env,
                                               const std::vector<std::string>& extra_args = {},
                                               const std::string& scheme = "stratum+tcp://");
std::unique_ptr<MinerProcess> start_pool_miner(const std::string& url,
                                               const std::map<std::string, std::string>& env,
                                               const std::vector<std::string>& extra_args = {});

// Standard error without the "2026-03-01 [14:05:09] " that begins each log line.
std::string plain(const std::string& err);

}  // namespace zol::test
