// zol-miner in solo mode against a node that hangs its requests: Ctrl+C still
// ends the process at once, as a stop.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/miner_process.hpp"
#include "support/test_node.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;
using test::MinerProcess;
using test::NodeReply;
using test::TestNode;

const std::string& kWallet = test::kTestWallet;

TEST(SoloReliability, CtrlCWhileTheNodeHangsARequestStopsAtOnce) {
    const struct {
        const char* name;
        // The method whose first request hangs, or none: every request once
        // mining runs.
        const char* hanging_first;
        const char* hanging_after;
        // The hashing threads finish their batch first, which takes long in
        // the sanitizer builds; the hanging request would take 30 s.
        std::chrono::milliseconds exit_within;
    } cases[] = {
        {"the first connection test", "get_info", "Testing connection to node...", 2s},
        {"the first template", "get_block_template", "Getting initial block template...", 2s},
        {"a template refresh while mining", nullptr, "✓ All mining threads started!", 10s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestNode node;
        test::TestTemplate tmpl;
        tmpl.difficulty = 1'000'000'000;  // no blocks: only the stop matters
        node.set_template(tmpl);
        if (c.hanging_first != nullptr)
            node.push_reply(c.hanging_first, NodeReply{}.delayed(120s));
        MinerProcess miner({"-u", node.url(), "-w", kWallet, "-t", "1"},
                           {{"ZOL_TEST_REFRESH_MS", "100"}});
        ASSERT_TRUE(miner.wait_for_err(c.hanging_after, 60s)) << miner.err();
        if (c.hanging_first == nullptr)
            node.set_override(NodeReply{}.delayed(120s));
        std::this_thread::sleep_for(400ms);  // a request is in flight and hangs

        const auto start = std::chrono::steady_clock::now();
        miner.interrupt();
        EXPECT_EQ(miner.wait_exit(30s), 0) << miner.err();
        EXPECT_LT(std::chrono::steady_clock::now() - start, c.exit_within) << miner.err();
        const std::string err = miner.err();
        EXPECT_NE(err.find("Mining stopped successfully."), std::string::npos) << err;
        EXPECT_EQ(err.find("Error:"), std::string::npos) << err;
        EXPECT_EQ(err.find("Mining error"), std::string::npos) << err;
        EXPECT_NE(miner.out().find("MINER STOPPED"), std::string::npos) << miner.out();
    }
}

}  // namespace
}  // namespace zol
