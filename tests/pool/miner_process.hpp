#pragma once
// The pool tests' name for the shared child-process harness
// (support/child_process.hpp): a program started with the test's environment,
// less its ZOL_* variables, plus the test's own.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace zol::test {

class MinerProcess : public ChildProcess {
  public:
    MinerProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
};

// The wallet every pool test mines to.
inline const std::string kTestWallet = "4" + std::string(94, 'A');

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

}  // namespace zol::test
