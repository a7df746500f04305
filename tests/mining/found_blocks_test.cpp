#include "mining/found_blocks.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <map>
#include <thread>
#include <vector>

namespace zol {
namespace {

// Senders on plain threads, the receiver waiting on an io_context thread:
// nothing is lost, each sender's order is kept, and the receiver sees the end
// once the last sender is gone.
TEST(FoundBlockChannel, DeliversEverythingFromConcurrentSendersThenCloses) {
    constexpr int kSenders = 4;
    constexpr std::uint32_t kEach = 500;
    asio::io_context io;
    auto [tx, rx] = make_found_block_channel(io.get_executor());

    auto received = asio::co_spawn(
        io,
        [&rx = rx]() -> asio::awaitable<std::vector<FoundBlock>> {
            std::vector<FoundBlock> out;
            while (auto b = co_await rx.receive())
                out.push_back(std::move(*b));
            co_return out;
        },
        asio::use_future);
    std::thread receiver_thread([&] { io.run(); });

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([sender = tx, s] {
            for (std::uint32_t n = 0; n < kEach; ++n) {
                ASSERT_TRUE(sender.send({std::to_string(s), n, 0}).ok());
            }
        });
    }
    tx = FoundBlockSender();
    for (auto& t : senders)
        t.join();
    const auto blocks = received.get();
    receiver_thread.join();

    ASSERT_EQ(blocks.size(), kSenders * kEach);
    std::map<std::string, std::uint32_t> next;
    for (const auto& b : blocks)
        EXPECT_EQ(b.nonce, next[b.blocktemplate_blob]++);
}

}  // namespace
}  // namespace zol
