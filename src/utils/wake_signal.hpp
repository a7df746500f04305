#pragma once
// A wake-up call for one waiting task: another task or thread calls
// `notify`, the waiter's `wait_until` returns at once instead of at its
// deadline. A notify while nobody waits is kept (one at most) for the next
// wait, so a wake-up is never lost between two waits.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>

namespace zol {

class WakeSignal {
  public:
    explicit WakeSignal(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

    // Safe from any thread.
    void notify() { channel_.try_send(asio::error_code{}, true); }

    // Returns true when woken by `notify`, false at `deadline`.
    asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

  private:
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

}  // namespace zol
