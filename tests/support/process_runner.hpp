#pragma once
// Runs a program to its end with a controlled argv and environment on the
// shared child-process harness (support/child_process.hpp) and collects its
// standard output, standard error and exit status. Either stream can be a
// pseudo-terminal instead of a pipe.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zol::test {

struct RunOptions {
    std::vector<std::string> args;           // without the program itself
    std::map<std::string, std::string> env;  // the whole environment
    bool stdout_tty = false;
    bool stderr_tty = false;
    std::string stop_after;                    // kill once standard error holds this
    std::string interrupt_after;               // send SIGINT once standard error holds this
    std::chrono::milliseconds timeout{20000};  // kill after this long in any case
};

struct RunResult {
    int status = -1;  // exit status, or -1 when ended by a signal
    bool timed_out = false;
    bool stopped = false;  // ended by us after `stop_after` appeared
    std::string out;
    std::string err;
};

RunResult run_process(const std::string& program, const RunOptions& options);

}  // namespace zol::test
