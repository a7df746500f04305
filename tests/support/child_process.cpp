/*
 * Spawns a program with its output streams redirected to the parent and gathers both on a reader
 * thread. The constructor spawns first and starts the thread last; pump() then appends to two
 * strings under a mutex and wakes waiters after each chunk. Waiting for text goes through that
 * mutex and condition variable, while waiting for the exit polls waitpid. Once the process is
 * reaped its pid is not signalled again, and the thread is joined before the descriptors close.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace zol::test {
namespace {

struct Channel {
    int read_fd = -1;
    int write_fd = -1;
};

// A pipe, or a pseudo-terminal in raw mode (no line-ending translation).
Channel open_channel(bool tty) {
    int fds[2];
    // openpty fills in the controlling side first and the terminal side second, the same order as
    // a pipe's read and write ends, so the child sees a real terminal on its stream.
    if (tty) {
        struct termios raw {};
        cfmakeraw(&raw);
        if (::openpty(&fds[0], &fds[1], nullptr, &raw, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        return {fds[0], fds[1]};
    }
    // Close-on-exec keeps these descriptors out of the child, which needs only the copies that
    // dup2 makes; dup2 clears the flag on a copy.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    return {fds[0], fds[1]};
}

}  // namespace

// The search resumes behind each match, so "aa" occurs once in "aaa". The text must not be empty,
// or the position would never advance.
std::size_t count_of(std::string_view haystack, std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = haystack.find(text); pos != std::string_view::npos;
         pos = haystack.find(text, pos + text.size())) {
        ++n;
    }
    return n;
}

// A prefix is compared with the whole "NAME=value" entry: "ZOL_" drops a family of variables,
// "CLICOLOR_FORCE=" just that one. Since `extra` is applied last, it can bring back a dropped
// name.
std::map<std::string, std::string> inherited_environment(
    const std::vector<std::string>& dropped_prefixes,
    const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        bool dropped = false;
        for (const auto& prefix : dropped_prefixes)
            dropped = dropped || entry.starts_with(prefix);
        if (!dropped)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra)
        env[k] = v;
    return env;
}

ChildProcess::ChildProcess(const ChildOptions& options) {
    std::map<std::string, std::string> env = options.env;
    if (!env.contains("XDG_CACHE_HOME")) {
        // mkdtemp replaces the six X characters in place, so the name must be a writable string
        // and is read back afterwards.
        std::string name = (std::filesystem::temp_directory_path() / "zol-cache-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr)
            throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
        cache_dir_ = name;
        env["XDG_CACHE_HOME"] = cache_dir_;
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env)
        env_text.push_back(k + "=" + v);
    // These pointers refer into env_text, as those of argv do into argv_text, so neither text
    // vector may change before the spawn.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{options.program};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const Channel out = open_channel(options.stdout_tty);
    const Channel err = open_channel(options.stderr_tty);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_fd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // In its own session the child does not get a Ctrl+C typed at the terminal of the test run;
    // signals come from this class.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const int rc = ::posix_spawn(&pid_, options.program.c_str(), &actions, &attributes, argv.data(),
                                 envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out.write_fd);
    ::close(err.write_fd);
    // The parent has given up its write ends by now: while it held one, the reader would never see
    // the end of that stream.
    out_fd_ = out.read_fd;
    err_fd_ = err.read_fd;
    // posix_spawn returns the error code instead of setting errno. A constructor that throws gets
    // no destructor call, so descriptors and directory are released here.
    if (rc != 0) {
        ::close(out_fd_);
        ::close(err_fd_);
        remove_cache_dir();
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
    reader_ = std::thread([this] { pump(); });
}

// The reader uses both descriptors until it ends, so it is joined before they are closed.
// wait_exit() normally does that join through reap().
ChildProcess::~ChildProcess() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    if (reader_.joinable())
        reader_.join();
    ::close(out_fd_);
    ::close(err_fd_);
    remove_cache_dir();
}

void ChildProcess::remove_cache_dir() {
    if (cache_dir_.empty())
        return;
    // The error_code form does not throw, which matters because the destructor calls this.
    std::error_code ignored;
    std::filesystem::remove_all(cache_dir_, ignored);
}

void ChildProcess::pump() {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        // A failed poll, such as one interrupted by a signal, is simply tried again.
        if (::poll(fds, 2, -1) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // poll skips a negative descriptor and reports no events for it, so a finished stream
            // stays in the array while the other is still read.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // End of file; a pseudo-terminal reports EIO once the child is gone.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            // The lock covers the append but not the read, so a quiet child never blocks out() or
            // err().
            std::lock_guard lock(mutex_);
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
    changed_.notify_all();
}

bool ChildProcess::wait_until(
    const std::function<bool(const std::string& out, const std::string& err)>& ready,
    std::chrono::milliseconds timeout) {
    // `ready` runs with the mutex held and must not call out(), err() or output_ended(), which
    // would lock it again. It may run many times. The check after the wait decides the result, so
    // text in the last chunk before the end still counts.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return eof_ || ready(out_, err_); }) &&
           ready(out_, err_);
}

bool ChildProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout,
                                std::size_t count) {
    return wait_until(
        [&](const std::string&, const std::string& err) { return count_of(err, text) >= count; },
        timeout);
}

void ChildProcess::interrupt() {
    send_signal(SIGINT);
}

void ChildProcess::send_signal(int number) {
    // After reaping, the system may give the pid to another process.
    if (!reaped_)
        ::kill(pid_, number);
}

void ChildProcess::kill() {
    if (!reaped_)
        ::kill(pid_, SIGKILL);
}

// The join lasts until both streams end, which includes descendants of the child that still hold
// them. After it out() and err() are complete.
void ChildProcess::reap(int status) {
    reaped_ = true;
    signalled_ = !WIFEXITED(status);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (reader_.joinable())
        reader_.join();
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (reaped_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs. It comes before the deadline
        // check, so even a zero timeout notices a child that has already exited.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reap(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            // reap() stores a status for the killed process; clearing it makes later calls return
            // nothing too, while ended_by_signal() keeps its answer.
            reap(status);
            status_.reset();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ChildProcess::output_ended() const {
    std::lock_guard lock(mutex_);
    return eof_;
}

std::string ChildProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

}  // namespace zol::test
