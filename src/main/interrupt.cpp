#include "main/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "main/fatal.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

// The signal handler only writes the signal's number into this pipe as one
// byte; the handler thread reads it and does the logging and the callback
// outside signal context.
int wake_pipe[2] = {-1, -1};

std::mutex callback_mutex;
std::function<void()> callback;
bool installed = false;
std::atomic<bool> stop_seen{false};

extern "C" void on_stop_signal(int signal) {
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
    errno = saved;
}

void handler_thread() {
    for (;;) {
        char byte;
        const ssize_t n = ::read(wake_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        if (byte == SIGTERM)
            log::miner().info("Received SIGTERM, stopping miner...");
        else
            log::miner().info("Received Ctrl+C, stopping miner...");
        std::function<void()> on_interrupt;
        {
            std::lock_guard lock(callback_mutex);
            stop_seen.store(true);
            on_interrupt = callback;
        }
        if (on_interrupt)
            on_interrupt();
    }
}

[[noreturn]] void install_failed(const char* what, int error) {
    fatal(std::string("Error setting Ctrl+C handler: ") + what + ": " + std::strerror(error));
}

}  // namespace

// A later call only replaces the callback: there is one handler per process.
void install_interrupt_handler(std::function<void()> on_interrupt) {
    std::unique_lock lock(callback_mutex);
    callback = std::move(on_interrupt);
    if (installed) {
        // The stop came before this stage could be stopped: stop it now.
        std::function<void()> late = stop_seen.load() ? callback : nullptr;
        lock.unlock();
        if (late)
            late();
        return;
    }

    if (::pipe2(wake_pipe, O_CLOEXEC) != 0)
        install_failed("pipe", errno);
    // A full pipe already holds a pending wake-up; the handler must never block.
    if (::fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK) != 0)
        install_failed("fcntl", errno);
    try {
        std::thread(handler_thread).detach();
    } catch (const std::system_error& e) {
        install_failed("thread", e.code().value());
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A service manager's SIGTERM stops the miner the same way as Ctrl+C.
    for (const int signal : {SIGINT, SIGTERM}) {
        if (::sigaction(signal, &action, nullptr) != 0)
            install_failed("sigaction", errno);
    }
    installed = true;
}

bool stop_requested() {
    return stop_seen.load();
}

}  // namespace zol
