#pragma once
// What the pool connection's socket code shares: the wording of system
// errors and durations in its messages, and the time left to a deadline.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

namespace zol::io {

// "Connection refused (os error 111)".
inline std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

// "90 seconds", "1.5 seconds".
inline std::string seconds_text(std::chrono::milliseconds duration) {
    return fmt::format("{:g} seconds", static_cast<double>(duration.count()) / 1000.0);
}

// What is left until `deadline`, rounded up; never negative.
inline std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
    return std::max(
        std::chrono::milliseconds::zero(),
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
}

}  // namespace zol::io
