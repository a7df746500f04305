#include "utils/run_stop.hpp"

#include <asio/this_coro.hpp>

#include <condition_variable>
#include <utility>

#include "utils/wake_signal.hpp"

namespace zol {

void RunStop::on_request(std::function<void()> callback) {
    auto registered = std::make_unique<Callback>(source_.get_token(), std::move(callback));
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(registered));
}

asio::awaitable<bool> RunStop::async_sleep_until(Clock::time_point deadline) const {
    WakeSignal stopped(co_await asio::this_coro::executor);
    const std::stop_callback wake(source_.get_token(), [&stopped] { stopped.notify(); });
    if (requested())
        co_return false;
    (void)co_await stopped.wait_until(deadline);
    co_return !requested();
}

bool RunStop::sleep_until(Clock::time_point deadline) const {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    (void)stopped.wait_until(lock, source_.get_token(), deadline, [] { return false; });
    return !requested();
}

}  // namespace zol
