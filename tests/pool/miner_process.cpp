#include "miner_process.hpp"

namespace zol::test {

MinerProcess::MinerProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : ChildProcess(ChildOptions{program, args, inherited_environment({"ZOL_"}, env)}) {}

}  // namespace zol::test
