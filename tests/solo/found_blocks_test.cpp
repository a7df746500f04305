#include "solo/found_blocks.hpp"
#include "found_block_drain.hpp"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <map>
#include <thread>
#include <vector>

namespace zol {
namespace {

// Senders on plain threads, the receiver waiting on an io_context thread:
// each sender's order is kept, a sender's newest block always arrives, and the
// receiver sees the end once the last sender is gone. (Older blocks of a
// template may be dropped while the receiver lags behind.)
TEST(FoundBlockChannel, DeliversEverythingFromConcurrentSendersThenCloses) {
    constexpr int kSenders = 4;
    constexpr std::uint32_t kEach = 500;
    asio::io_context io;
    auto [tx, rx] = make_found_block_channel();

    auto received = test::drain_found_blocks(io, rx);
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

    std::map<std::string, std::uint32_t> last;
    for (const auto& b : blocks) {
        auto [it, first] = last.try_emplace(b.blocktemplate_blob, b.nonce);
        if (!first) {
            EXPECT_GT(b.nonce, it->second);
            it->second = b.nonce;
        }
    }
    ASSERT_EQ(last.size(), static_cast<std::size_t>(kSenders));
    for (const auto& [tmpl, nonce] : last)
        EXPECT_EQ(nonce, kEach - 1) << "sender " << tmpl;
}

// A node that never answers: nothing receives, and the queue keeps only the
// newest few blocks of each template and a few in all.
TEST(FoundBlockChannel, StaysBoundedWhileNothingIsReceived) {
    struct Case {
        const char* name;
        std::uint32_t templates;
        std::uint32_t per_template;
        std::size_t expected_pending;
    };
    const Case cases[] = {
        {"one template", 1, 500, kMaxQueuedPerTemplate},
        {"many templates", 40, 5, kMaxQueuedBlocks},
        {"under the limits", 2, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [tx, rx] = make_found_block_channel();
        for (std::uint32_t t = 0; t < c.templates; ++t) {
            for (std::uint32_t n = 0; n < c.per_template; ++n)
                ASSERT_TRUE(tx.send({"template-" + std::to_string(t), n, t}).ok());
        }
        EXPECT_EQ(rx.size(), c.expected_pending);
        tx = FoundBlockSender();

        auto drained = test::drain_found_blocks(io, rx);
        io.run();
        const auto blocks = drained.get();
        ASSERT_EQ(blocks.size(), c.expected_pending);
        // The newest block found is always kept, and the kept blocks of a
        // template are its newest.
        EXPECT_EQ(blocks.back().height, c.templates - 1);
        EXPECT_EQ(blocks.back().nonce, c.per_template - 1);
        for (const auto& b : blocks) {
            EXPECT_GE(b.nonce + std::min<std::uint32_t>(c.per_template, kMaxQueuedPerTemplate),
                      c.per_template);
        }
    }
}

}  // namespace
}  // namespace zol
