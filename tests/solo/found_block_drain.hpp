#pragma once
// Receives every block of a found-block channel until it closes, as a task on
// `io`: the future is ready once the last sender is gone and the queue is empty.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "solo/found_blocks.hpp"

namespace zol::test {

inline std::future<std::vector<FoundBlock>> drain_found_blocks(asio::io_context& io,
                                                               FoundBlockReceiver& rx) {
    auto done = std::make_shared<std::promise<std::vector<FoundBlock>>>();
    std::future<std::vector<FoundBlock>> blocks = done->get_future();
    asio::co_spawn(
        io,
        [&rx]() -> asio::awaitable<std::vector<FoundBlock>> {
            std::vector<FoundBlock> out;
            while (auto b = co_await rx.receive())
                out.push_back(std::move(*b));
            co_return out;
        },
        [done](std::exception_ptr error, std::vector<FoundBlock> out) {
            if (error)
                done->set_exception(error);
            else
                done->set_value(std::move(out));
        });
    return blocks;
}

}  // namespace zol::test
