#pragma once
// The solo tests' name for the shared child-process harness
// (support/child_process.hpp): zol-miner started with the test's environment
// less CLICOLOR_FORCE and ZOL_LOG, plus the test's variables and NO_COLOR=1.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace zol::test {

class MinerProcess {
  public:
    MinerProcess(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env)
        : child_(ChildOptions{ZOL_BIN_DIR "/zol-miner", args, environment(env)}) {}

    std::string out() const { return child_.out(); }
    std::string err() const { return child_.err(); }

    // Waits until standard error holds `text` `count` times (or the process
    // has ended).
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout,
                      std::size_t count = 1) {
        return child_.wait_for_err(text, timeout, count);
    }

    void interrupt() { child_.interrupt(); }

    // The exit status, or none if the process was killed by a signal or did
    // not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto status = child_.wait_exit(timeout);
        if (!status || child_.ended_by_signal())
            return std::nullopt;
        return status;
    }

  private:
    static std::map<std::string, std::string> environment(
        const std::vector<std::pair<std::string, std::string>>& env) {
        std::map<std::string, std::string> extra(env.begin(), env.end());
        extra.emplace("NO_COLOR", "1");
        auto all = inherited_environment({"CLICOLOR_FORCE=", "ZOL_LOG="}, {});
        for (const auto& [k, v] : extra)
            all[k] = v;
        return all;
    }

    ChildProcess child_;
};

}  // namespace zol::test
