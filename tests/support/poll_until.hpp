#pragma once
// Waits for a condition that another thread or process makes true.

#include <chrono>
#include <functional>
#include <thread>

namespace zol::test {

// Checks `condition` every `step` until it holds (true) or `timeout` has
// passed (false).
inline bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace zol::test
