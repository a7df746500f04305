// zol-miner in solo mode against a real node (monerod in regression-test
// mode), which validates every block it is given: blocks we report accepted
// enter its chain, none of ours become alternative blocks, and a node
// restarted with another difficulty at the same height is mined again.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/miner_process.hpp"
#include "support/regtest_node.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;
using test::MinerProcess;
using test::RegtestNode;

constexpr auto kWait = 120s;
constexpr const char* kAccepted = "Block submitted successfully! Status: OK";

MinerProcess start_miner(const RegtestNode& node, const std::string& refresh_ms) {
    // Light mode: the 2 GiB dataset would take the suite's time.
    return MinerProcess(
        {"-u", node.url(), "-w", test::kRegtestWallet, "-t", "2", "--randomx-mode", "light"},
        {{"ZOL_TEST_REFRESH_MS", refresh_ms}, {"ZOL_TEST_STATS_MS", "60000"}});
}

// With the regular refresh a minute away, each next template can only come
// from the fetch an accepted block triggers; blocks found meanwhile on the
// old template are not submitted, so none of ours is orphaned.
TEST(RealNode, EveryAcceptedBlockEntersTheChainAndTheNextTemplateFollowsAtOnce) {
    RegtestNode node(/*difficulty=*/40);
    const std::uint64_t start_height = node.call("get_info")["height"].get<std::uint64_t>();
    auto miner = start_miner(node, "60000");
    for (std::size_t k = 1; k <= 3; ++k) {
        ASSERT_TRUE(miner.wait_for_err(kAccepted, kWait, k)) << miner.err();
        ASSERT_TRUE(miner.wait_for_err("⛏️  New block! Height: ", 10s, k)) << miner.err();
    }
    miner.interrupt();
    ASSERT_EQ(miner.wait_exit(kWait), 0) << miner.err();

    const auto info = node.call("get_info");
    const std::string err = miner.err();
    EXPECT_EQ(info["height"].get<std::uint64_t>() - start_height, test::count_of(err, kAccepted))
        << err;
    EXPECT_EQ(info["alt_blocks_count"].get<std::uint64_t>(), 0u) << err;
}

// The node comes back with another difficulty at the same height: the miner
// switches to the new template without a restart, and its blocks are taken.
TEST(RealNode, ANodeRestartedWithAnotherDifficultyIsMinedAtTheSameHeight) {
    RegtestNode node(/*difficulty=*/1'000'000'000'000);
    auto miner = start_miner(node, "300");
    ASSERT_TRUE(miner.wait_for_err("📦 Received block template", kWait)) << miner.err();
    const std::uint64_t height = node.call("get_info")["height"].get<std::uint64_t>();
    node.restart(40);
    ASSERT_TRUE(miner.wait_for_err(
        "🔄 New template at height " + std::to_string(height) + " (difficulty 1000000000000 → 40)",
        kWait))
        << miner.err();
    ASSERT_TRUE(miner.wait_for_err(kAccepted, kWait)) << miner.err();
    miner.interrupt();
    ASSERT_EQ(miner.wait_exit(kWait), 0) << miner.err();
    EXPECT_GT(node.call("get_info")["height"].get<std::uint64_t>(), height) << miner.err();
}

}  // namespace
}  // namespace zol
