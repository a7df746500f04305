#include "miner_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zol::test {

std::size_t count_of(std::string_view haystack, std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = haystack.find(text); pos != std::string_view::npos;
         pos = haystack.find(text, pos + text.size())) {
        ++n;
    }
    return n;
}

MinerProcess::MinerProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // The miner's own variables come only from the test.
        if (eq != std::string::npos && !entry.starts_with("ZOL_")) {
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : env)
        merged[k] = v;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged)
        env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (rc != 0) {
        close(out_fd_);
        close(err_fd_);
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
    reader_ = std::thread([this] { pump(); });
}

MinerProcess::~MinerProcess() {
    if (!reaped_) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    if (reader_.joinable())
        reader_.join();
    close(out_fd_);
    close(err_fd_);
}

void MinerProcess::pump() {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            continue;
        for (auto& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0)
                continue;
            const ssize_t n = read(fd.fd, buffer, sizeof buffer);
            if (n <= 0) {
                fd.fd = -1;
                --open_count;
                continue;
            }
            std::lock_guard lock(mutex_);
            (fd.fd == out_fd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
    changed_.notify_all();
}

bool MinerProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout,
                                std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return eof_ || count_of(err_, text) >= count;
    }) && count_of(err_, text) >= count;
}

void MinerProcess::interrupt() {
    if (!reaped_)
        kill(pid_, SIGINT);
}

void MinerProcess::send_signal(int number) {
    if (!reaped_)
        kill(pid_, number);
}

std::optional<int> MinerProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (reaped_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (reader_.joinable())
                reader_.join();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            reaped_ = true;
            if (reader_.joinable())
                reader_.join();
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string MinerProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string MinerProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

}  // namespace zol::test
