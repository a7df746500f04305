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
std::function<void()> hangup_callback;
bool installed = false;         // SIGINT and SIGTERM
bool thread_started = false;    // the pipe and the handler thread
bool hangup_installed = false;  // SIGHUP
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
        if (byte == SIGHUP) {
            std::function<void()> on_hangup;
            {
                std::lock_guard lock(callback_mutex);
                on_hangup = hangup_callback;
            }
            if (on_hangup)
                on_hangup();
            continue;
        }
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

// The pipe and the thread that reads it, once. Called with callback_mutex held.
void start_handler_thread() {
    if (thread_started)
        return;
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
    thread_started = true;
}

void install_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0)
        install_failed("sigaction", errno);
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

    start_handler_thread();
    // A service manager's SIGTERM stops the miner the same way as Ctrl+C.
    for (const int signal : {SIGINT, SIGTERM})
        install_signal(signal);
    installed = true;
}

void install_hangup_handler(std::function<void()> on_hangup) {
    std::lock_guard lock(callback_mutex);
    hangup_callback = std::move(on_hangup);
    if (hangup_installed)
        return;
    start_handler_thread();
    install_signal(SIGHUP);
    hangup_installed = true;
}

}  // namespace zol
