#pragma once
// The real zol-miner as a child process: its standard output and standard
// error are collected while it runs, so a test can wait for a line, send
// Ctrl+C and check the exit status.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zol::test {

class MinerProcess {
  public:
    // Starts `program` with `args` and the test's environment, less its
    // ZOL_* variables, plus `env`.
    MinerProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env);
    ~MinerProcess();  // kills the process if it still runs
    MinerProcess(const MinerProcess&) = delete;
    MinerProcess& operator=(const MinerProcess&) = delete;

    // Waits until standard error holds `text` at least `count` times.
    bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout,
                      std::size_t count = 1);
    void interrupt();
    void send_signal(int number);
    // The exit status (-1 after a signal), or nothing when the process is
    // still running after `timeout` (it is killed then).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    std::string out() const;
    std::string err() const;

  private:
    void pump();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool eof_ = false;
    std::thread reader_;
};

// How often `text` occurs in `haystack`.
std::size_t count_of(std::string_view haystack, std::string_view text);

}  // namespace zol::test
