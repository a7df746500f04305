#pragma once
// The stop of one run (a solo run, a pool run, one pool connection): asked
// for once, from any thread, and awaited by everything the run holds. Tasks
// await it together with their timers, threads block on it, hashing threads
// look at it between batches; each waiter is woken by the stop itself, never
// by polling it. Built on std::stop_source: `token()` serves the standard
// waits (std::condition_variable_any, std::stop_callback).

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace zol {

class RunStop {
  public:
    using Clock = std::chrono::steady_clock;

    RunStop() = default;
    RunStop(const RunStop&) = delete;
    RunStop& operator=(const RunStop&) = delete;

    // Stops the run: runs the callbacks and wakes every waiter, once; later
    // calls do nothing. Safe from any thread.
    void request() { source_.request_stop(); }

    // Whether the run was stopped; cheap enough for a hot loop.
    bool requested() const { return source_.stop_requested(); }

    std::stop_token token() const { return source_.get_token(); }

    // Runs `callback` on the stopping thread when the run stops, or at once
    // on the calling thread when it has stopped already; kept for the run's
    // whole life (a wait of its own takes a std::stop_callback on `token()`).
    // Callbacks only store into atomics, wake waiters, cut requests short or
    // stop other runs.
    void on_request(std::function<void()> callback);

    // Tasks: waits until `deadline`; true when it came with the run going on,
    // false as soon as the run stops (at once when it has).
    asio::awaitable<bool> async_sleep_until(Clock::time_point deadline) const;
    asio::awaitable<bool> async_sleep_for(Clock::duration duration) const {
        return async_sleep_until(Clock::now() + duration);
    }

    // Threads: the same, blocking the caller.
    bool sleep_until(Clock::time_point deadline) const;
    bool sleep_for(Clock::duration duration) const { return sleep_until(Clock::now() + duration); }

  private:
    using Callback = std::stop_callback<std::function<void()>>;

    std::stop_source source_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Callback>> callbacks_;  // guarded by mutex_
};

}  // namespace zol
