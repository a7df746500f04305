#pragma once
// The one way to end the process on an unrecoverable error.
//
// Exit statuses of zol-miner:
//   0   mining stopped normally (Ctrl+C or SIGTERM), or --help / --version
//   1   invalid settings, an unusable configuration file, or mining ended with
//       an error ("Error: ..." on standard error)
//   2   the command line could not be parsed
//   3   an unrecoverable failure: the run time, the Ctrl+C handler, memory for
//       the hash, a hashing thread or the HTTP library could not be set up,
//       or a hash was asked for with input it cannot take
//
// Statuses 1 and 2 are returned from main; status 3 comes from fatal_exit,
// directly or through crypto::crypto_fatal (the hash code) and the HTTP
// client's set-up.
//
// Header-only on purpose: the hash code links nothing else and may call it
// from a hashing thread.

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace zol {

enum class ExitStatus : int {
    Success = 0,
    Failure = 1,
    Usage = 2,
    Fatal = 3,
};

constexpr int exit_code(ExitStatus status) {
    return static_cast<int>(status);
}

// Writes `message` and a newline to standard error in plain writes (no
// allocation, no locks, no buffered stream) and ends the process at once
// with `status`; no destructors or exit handlers run.
[[noreturn]] inline void fatal_exit(std::string_view message,
                                    ExitStatus status = ExitStatus::Fatal) {
    const auto write_all = [](const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(STDERR_FILENO, data, size);
            if (n <= 0)
                return;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    };
    write_all(message.data(), message.size());
    write_all("\n", 1);
    std::_Exit(exit_code(status));
}

}  // namespace zol
