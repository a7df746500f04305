/*
 * Starts zol-miner as a child process aimed at a pool. The overload that takes a port builds a
 * loopback URL and calls the one that takes a URL, which puts the fixed arguments before the
 * caller's; the MinerProcess constructor then prepares the environment and leaves the rest to
 * ChildProcess.
 */
#include "miner_process.hpp"

namespace zol::test {

MinerProcess::MinerProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : ChildProcess(ChildOptions{program, args, inherited_environment({"ZOL_"}, env)}) {}

std::unique_ptr<MinerProcess> start_pool_miner(std::uint16_t port,
                                               const std::map<std::string, std::string>& env,
                                               const std::vector<std::string>& extra_args,
                                               const std::string& scheme) {
    // `scheme` is joined as it is, so it must bring its own "://".
    return start_pool_miner(scheme + "127.0.0.1:" + std::to_string(port), env, extra_args);
}

std::unique_ptr<MinerProcess> start_pool_miner(const std::string& url,
                                               const std::map<std::string, std::string>& env,
                                               const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{"-u", url, "-w", kTestWallet + ".rig7", "-t", "1"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return std::make_unique<MinerProcess>(ZOL_BIN_DIR "/zol-miner", args, env);
}

}  // namespace zol::test
