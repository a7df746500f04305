#pragma once
// Receives every block of a found-block channel until it closes, as a task on
// `io`: the future is ready once the last sender is gone and the queue is empty.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <utility>
#include <vector>

#include "solo/found_blocks.hpp"

namespace zol::test {

inline std::future<std::vector<FoundBlock>> drain_found_blocks(asio::io_context& io,
                                                               FoundBlockReceiver& rx) {
    return asio::co_spawn(
        io,
        [&rx]() -> asio::awaitable<std::vector<FoundBlock>> {
            std::vector<FoundBlock> out;
            while (auto b = co_await rx.receive())
                out.push_back(std::move(*b));
            co_return out;
        },
        asio::use_future);
}

}  // namespace zol::test
