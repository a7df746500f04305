#include "utils/wake_signal.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zol {

asio::awaitable<bool> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto woken = channel_.async_receive(asio::use_awaitable);
    auto expired = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(woken) || std::move(expired));
    co_return first.index() == 0;
}

}  // namespace zol
