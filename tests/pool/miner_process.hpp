#pragma once
// The pool tests' name for the shared child-process harness
// (support/child_process.hpp): a program started with the test's environment,
// less its ZOL_* variables, plus the test's own.

#include <map>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace zol::test {

class MinerProcess : public ChildProcess {
  public:
    MinerProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
};

}  // namespace zol::test
