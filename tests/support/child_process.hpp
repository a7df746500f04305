#pragma once
// A program of the project run as a child process for black-box tests: its
// standard output and standard error (each a pipe or a pseudo-terminal) are
// collected by a reader thread while it runs, so a test can wait for a line,
// send Ctrl+C, kill it and check the exit status.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zol::test {

struct ChildOptions {
    std::string program;
    std::vector<std::string> args;           // without the program itself
    std::map<std::string, std::string> env;  // the whole environment
    bool stdout_tty = false;
    bool stderr_tty = false;
};

// The test's own environment without the variables that start with one of
// `dropped_prefixes`, then `extra` on top.
std::map<std::string, std::string> inherited_environment(
    const std::vector<std::string>& dropped_prefixes,
    const std::map<std::string, std::string>& extra);

class ChildProcess {
  public:
    // Starts the program in a session of its own, standard input /dev/null.
    // Unless `options.env` sets XDG_CACHE_HOME, the program gets an empty
    // cache directory of its own (removed with this object), so that nothing
    // it remembers (the intensity cache) reaches the user's or other tests.
    // Throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const ChildOptions& options);
    ~ChildProcess();  // kills the process if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until standard error holds `text` at least `count` times; false
    // when the output ends or the time is up first.
    bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout,
                      std::size_t count = 1);
    // Waits until `ready(out, err)` holds (true), or the output ends or the
    // time is up (false).
    bool wait_until(
        const std::function<bool(const std::string& out, const std::string& err)>& ready,
        std::chrono::milliseconds timeout);

    void interrupt();  // SIGINT
    void send_signal(int number);
    void kill();  // SIGKILL

    // The exit status (-1 after a signal), or nothing when the process still
    // runs after `timeout` (it is killed then).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // After wait_exit: whether a signal ended the process.
    bool ended_by_signal() const { return signalled_; }
    // Whether both output streams have reached their end.
    bool output_ended() const;

    std::string out() const;
    std::string err() const;

  private:
    void pump();
    void reap(int status);
    void remove_cache_dir();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    bool signalled_ = false;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool eof_ = false;
    std::thread reader_;
    std::string cache_dir_;  // made for the program; empty: none
};

// How often `text` occurs in `haystack` (occurrences do not overlap).
std::size_t count_of(std::string_view haystack, std::string_view text);

}  // namespace zol::test
