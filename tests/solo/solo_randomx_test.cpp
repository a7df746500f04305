// zol-miner in solo mode on RandomX templates (major version 12), end to end.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pow/randomx_context.hpp"
#include "pow/randomx_hasher.hpp"
#include "support/miner_process.hpp"
#include "support/test_node.hpp"
#include "utils/hex.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;
using test::MinerProcess;
using test::TestNode;
using test::TestTemplate;

constexpr auto kWait = 60s;
const std::string& kWallet = test::kTestWallet;
const std::string kSeedA = "3f" + std::string(62, 'a');
const std::string kSeedB = "0123456789abcdef" + std::string(48, '7');

MinerProcess start_miner(const std::string& url) {
    // Light mode: the 2 GiB dataset would take the suite's time.
    return MinerProcess({"-u", url, "-w", kWallet, "-t", "1", "--randomx-mode", "light"},
                        {{"ZOL_TEST_REFRESH_MS", "200"}, {"ZOL_TEST_STATS_MS", "500"}});
}

TestTemplate randomx_template(std::uint64_t height, const std::string& seed) {
    TestTemplate t;
    t.difficulty = 1;
    t.height = height;
    t.major_version = 12;
    t.seed_hash = seed;
    return t;
}

// The RandomX hash of the nonce of the submitted block `block_hex`, hashed
// as the node's hashing blob for `height` under `seed_hex`.
struct Submitted {
    std::uint32_t nonce = 0;
    std::string hash_hex;
};

Submitted recompute(RandomXHasher& hasher, const std::string& block_hex, std::uint64_t height,
                    const std::string& seed_hex) {
    const auto block = from_hex(block_hex).value();
    const std::uint32_t nonce =
        block[39] | block[40] << 8 | block[41] << 16 | static_cast<std::uint32_t>(block[42]) << 24;
    const auto seed = from_hex(seed_hex).value();
    const auto blob = from_hex(test::make_blob(12, height, 76)).value();
    Hash hash{};
    auto hashed = hasher.hash_batch(seed, blob, nonce, 1, std::span<Hash>(&hash, 1));
    EXPECT_TRUE(hashed.ok() && *hashed == HashOutcome::Hashed);
    return {nonce, to_hex(hash)};
}

// The submitted blocks of the template of `height`: they differ from it in
// the nonce bytes only.
std::vector<std::string> blocks_of(const TestNode& node, std::uint64_t height) {
    const std::string tmpl_blob = test::make_blob(12, height, 96);
    std::vector<std::string> blocks;
    for (const auto& r : node.requests("submit_block")) {
        const std::string block = nlohmann::json::parse(r.params).at(0).get<std::string>();
        if (block.size() == tmpl_blob.size() && block.substr(0, 78) == tmpl_blob.substr(0, 78) &&
            block.substr(86) == tmpl_blob.substr(86))
            blocks.push_back(block);
    }
    return blocks;
}

bool wait_for_block(const TestNode& node, std::uint64_t height) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (blocks_of(node, height).empty()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A major-12 template is mined with RandomX under the template's seed hash;
// the next template brings a new seed, and the block found for it is hashed
// under that one. Each submitted nonce's RandomX hash is the one logged.
TEST(SoloRandomX, BlocksAreFoundUnderEachTemplatesSeedAndSubmitted) {
    TestNode node;
    node.set_template(randomx_template(1000, kSeedA));
    auto miner = start_miner(node.url());
    ASSERT_TRUE(wait_for_block(node, 1000)) << miner.err();
    node.set_template(randomx_template(1001, kSeedB));
    ASSERT_TRUE(miner.wait_for_err("RandomX seed changed to 0123456789abcdef", kWait))
        << miner.err();
    ASSERT_TRUE(wait_for_block(node, 1001)) << miner.err();
    miner.interrupt();
    EXPECT_EQ(miner.wait_exit(kWait), 0) << miner.err();

    const std::string err = miner.err();
    EXPECT_NE(err.find("Algorithm: RandomX (HF v12) ✓"), std::string::npos) << err;
    EXPECT_NE(err.find("Initializing PoW engine: algorithm=RandomX, major_version=12"),
              std::string::npos);
    EXPECT_EQ(err.find("not yet implemented"), std::string::npos);

    RandomXOptions options;
    auto context = RandomXContext::create(options).value();
    RandomXHasher hasher(context);
    for (const auto& [height, seed] : {std::pair{1000, kSeedA}, std::pair{1001, kSeedB}}) {
        SCOPED_TRACE(height);
        ASSERT_TRUE(context->set_seed(from_hex(seed).value()).ok());
        bool checked = false;
        for (const std::string& block : blocks_of(node, height)) {
            const Submitted s = recompute(hasher, block, height, seed);
            const std::string line = "BLOCK FOUND by thread 0! Height: " + std::to_string(height) +
                                     " Nonce: " + std::to_string(s.nonce) + " Hash: " + s.hash_hex;
            EXPECT_NE(err.find(line), std::string::npos) << "nonce " << s.nonce << "\n" << err;
            checked = true;
        }
        EXPECT_TRUE(checked) << "no block submitted for height " << height;
    }
}

}  // namespace
}  // namespace zol
