#include "process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zol::test {
namespace {

struct Channel {
    int read_fd = -1;
    int write_fd = -1;
};

Channel open_channel(bool tty) {
    int fds[2];
    if (tty) {
        struct termios raw {};
        cfmakeraw(&raw);
        if (::openpty(&fds[0], &fds[1], nullptr, &raw, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        return {fds[0], fds[1]};
    }
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    return {fds[0], fds[1]};
}

}  // namespace

RunResult run_process(const std::string& program, const RunOptions& options) {
    Channel out = open_channel(options.stdout_tty);
    Channel err = open_channel(options.stderr_tty);

    std::vector<std::string> env_strings;
    for (const auto& [key, value] : options.env)
        env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings{program};
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setsid();
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(out.write_fd, STDOUT_FILENO);
        ::dup2(err.write_fd, STDERR_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out.write_fd);
    ::close(err.write_fd);

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out.read_fd, POLLIN, 0}, {err.read_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    bool killed = false;
    bool interrupted = false;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            killed = true;
        }
        const int ready = ::poll(fds, 2, killed ? 1000 : static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && killed)
            break;  // a grandchild keeps the pipe open
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file; a pseudo-terminal reports EIO once the child is gone.
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
        if (!interrupted && !options.interrupt_after.empty() &&
            result.err.find(options.interrupt_after) != std::string::npos) {
            interrupted = true;
            ::kill(pid, SIGINT);
        }
        if (!killed && !options.stop_after.empty() &&
            result.err.find(options.stop_after) != std::string::npos) {
            result.stopped = true;
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace zol::test
