/*
 * Starts the miner with a controlled environment and command line, and strips time stamps from its
 * log for comparison. Both start_pool_miner overloads end in the one taking a URL, which puts the
 * fixed arguments first and the caller's last. Waiting, signals and output all come from the
 * ChildProcess base.
 */
#include "support/miner_process.hpp"

#include <string_view>

namespace zol::test {
namespace {

std::map<std::string, std::string> miner_environment(
    const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> extra = env;
    // emplace leaves a NO_COLOR that the test set itself as it is.
    if (!env.contains("CLICOLOR_FORCE"))
        extra.emplace("NO_COLOR", "1");
    return inherited_environment({"ZOL_", "CLICOLOR_FORCE="}, extra);
}

}  // namespace

MinerProcess::MinerProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : MinerProcess(ZOL_BIN_DIR "/zol-miner", args, env) {}

// The two terminal flags keep their default of false, so both streams are pipes.
MinerProcess::MinerProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : ChildProcess(ChildOptions{program, args, miner_environment(env)}) {}

std::unique_ptr<MinerProcess> start_pool_miner(std::uint16_t port,
                                               const std::map<std::string, std::string>& env,
                                               const std::vector<std::string>& extra_args,
                                               const std::string& scheme) {
    return start_pool_miner(scheme + "127.0.0.1:" + std::to_string(port), env, extra_args);
}

std::unique_ptr<MinerProcess> start_pool_miner(const std::string& url,
                                               const std::map<std::string, std::string>& env,
                                               const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{"-u", url, "-w", kTestWallet + ".rig7", "-t", "1"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return std::make_unique<MinerProcess>(args, env);
}

std::string plain(const std::string& err) {
    // The date takes 10 characters, the bracketed time 10, and a space follows each: 22.
    constexpr std::size_t kStamp = 22;
    std::string out;
    std::size_t pos = 0;
    while (pos < err.size()) {
        std::size_t end = err.find('\n', pos);
        // The newline stays with its line; a last line without one runs to the end of the text.
        end = end == std::string::npos ? err.size() : end + 1;
        std::string_view line(err.data() + pos, end - pos);
        // The length test comes first, as it makes the index accesses valid. Lines without a stamp
        // are copied unchanged.
        if (line.size() > kStamp && line[4] == '-' && line[11] == '[' && line[20] == ']')
            line.remove_prefix(kStamp);
        out += line;
        pos = end;
    }
    return out;
}

}  // namespace zol::test
