#include "utils/wake_signal.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zol {

asio::awaitable<bool> WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    // The race's two completions run on one strand: on the run time's
    // several io threads they could otherwise run at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto race = [this, deadline, strand]() -> asio::awaitable<bool> {
        asio::steady_timer timer(strand, deadline);
        auto woken = channel_.async_receive(asio::use_awaitable);
        auto expired = timer.async_wait(asio::use_awaitable);
        auto first = co_await (std::move(woken) || std::move(expired));
        co_return first.index() == 0;
    };
    co_return co_await asio::co_spawn(strand, race, asio::use_awaitable);
}

}  // namespace zol
