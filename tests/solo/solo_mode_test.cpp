// zol-miner in solo mode against a scripted node, end to end.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mining/difficulty.hpp"
#include "pow/cryptonight_engine.hpp"
#include "pow/pow_engine.hpp"
#include "support/miner_process.hpp"
#include "support/test_node.hpp"
#include "utils/hex.hpp"
#include "vector_file.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;
using test::MinerProcess;
using test::NodeReply;
using test::TestNode;
using test::TestTemplate;

// Generous: the sanitizer build hashes much more slowly.
constexpr auto kWait = 60s;

const std::string& kWallet = test::kTestWallet;

TestTemplate tmpl(std::uint64_t difficulty, std::uint64_t height = 1000,
                  std::uint8_t major_version = 7) {
    TestTemplate t;
    t.difficulty = difficulty;
    t.height = height;
    t.major_version = major_version;
    return t;
}

MinerProcess start_miner(const std::string& url) {
    return MinerProcess({"-u", url, "-w", kWallet, "-t", "1"},
                        {{"ZOL_TEST_REFRESH_MS", "200"}, {"ZOL_TEST_STATS_MS", "500"}});
}

// Whether `texts` occur in `haystack` in this order.
::testing::AssertionResult in_order(const std::string& haystack,
                                    const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const auto& t : texts) {
        const auto found = haystack.find(t, at);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure() << "missing (in order): " << t << "\n--- in:\n"
                                                 << haystack;
        }
        at = found + t.size();
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::uint8_t> bytes_of(const std::string& hex) {
    return from_hex(hex).value();
}

// The hex blob inside submit_block's one-element array.
std::string submitted_blob(const test::RecordedRequest& r) {
    return nlohmann::json::parse(r.params).at(0).get<std::string>();
}

void stop_cleanly(MinerProcess& miner) {
    miner.interrupt();
    EXPECT_EQ(miner.wait_exit(kWait), 0) << miner.err();
    EXPECT_TRUE(in_order(miner.err(), {"Received Ctrl+C, stopping miner...", "Mining stopped.",
                                       "Mining stopped successfully."}));
    EXPECT_NE(miner.out().find("MINER STOPPED"), std::string::npos) << miner.out();
}

TEST(SoloMode, StartsMinesSubmitsAndStopsOnCtrlC) {
    TestNode node;
    node.set_template(tmpl(1, 1000, 7));
    auto miner = start_miner(node.url());
    ASSERT_TRUE(node.wait_for_requests("submit_block", 1, kWait)) << miner.err();
    ASSERT_TRUE(miner.wait_for_err("Block submitted successfully! Status: OK", kWait))
        << miner.err();
    stop_cleanly(miner);

    // Request order and ids at start.
    const auto requests = node.requests();
    ASSERT_GE(requests.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"get_info", "\"1\""}, {"get_info", "\"2\""},           {"get_info", "\"3\""},
        {"get_info", "\"4\""}, {"get_block_template", "\"5\""}, {"get_block_template", "\"6\""}};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(requests[k].method, expected[k].first) << "request " << k;
        EXPECT_EQ(requests[k].id, expected[k].second) << "request " << k;
    }
    EXPECT_NE(node.requests("get_block_template")[0].body.find(R"("params":{"wallet_address":")" +
                                                               kWallet + R"(","reserve_size":60})"),
              std::string::npos);

    const std::string err = miner.err();
    EXPECT_TRUE(in_order(err, {"⛏️  Running in solo mining mode",
                               "Initializing RPC client...",
                               "Testing connection to node...",
                               "✓ Connected to node successfully!",
                               "Node information:",
                               "  Height: 1000",
                               "  Difficulty: 120000",
                               "  Network hashrate: ~2.00 KH/s",
                               "Creating mining coordinator...",
                               "Starting mining coordinator...",
                               "  Threads: 1",
                               "  Wallet: " + kWallet,
                               "Testing connection to node...",
                               "✓ Connected to node!",
                               "Getting initial block template...",
                               "✓ Block template received!",
                               "  Height: 1000",
                               "  Difficulty: 1",
                               "  Major version: 7",
                               "Algorithm: CryptoNight (HF v7) ✓",
                               "Initializing PoW engine: algorithm=CryptoNight, major_version=7",
                               "Spawning 1 mining threads...",
                               "✓ All mining threads started!"}));
    EXPECT_NE(err.find("📦 Received block template | Height: 1000 | Difficulty: 1"),
              std::string::npos);
    EXPECT_EQ(err.find("not synchronized"), std::string::npos);
    const std::string out = miner.out();
    EXPECT_TRUE(in_order(out, {"SOLO MINING STARTED - Press Ctrl+C to stop", "| Uptime", "| 0/0 ",
                               "| 0.00 MH/s ", "| 0.00M ", "MINER STOPPED"}));
    EXPECT_TRUE(in_order(err, {"INFO ⛏️  Mining Statistics"}));

    // The submitted block is the template with only the nonce bytes changed,
    // and the nonce's hash is the one the worker reported.
    const auto submits = node.requests("submit_block");
    const auto tmpl_blob = bytes_of(test::make_blob(7, 1000, 96));
    const auto block = bytes_of(submitted_blob(submits[0]));
    ASSERT_EQ(block.size(), tmpl_blob.size());
    for (std::size_t b = 0; b < block.size(); ++b) {
        if (b < 39 || b > 42) {
            EXPECT_EQ(block[b], tmpl_blob[b]) << "byte " << b;
        }
    }
    const std::uint32_t nonce =
        block[39] | block[40] << 8 | block[41] << 16 | static_cast<std::uint32_t>(block[42]) << 24;
    const std::string line =
        "BLOCK FOUND by thread 0! Height: 1000 Nonce: " + std::to_string(nonce) + " Hash: ";
    const std::size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string logged_hash = err.substr(at + line.size(), 64);
    const CryptoNightEngine engine(7);
    auto hashing_blob = HashingBlob::from_bytes(bytes_of(test::make_blob(7, 1000, 76))).value();
    auto hash = engine.hash_blob(hashing_blob, nonce, 1000);
    ASSERT_TRUE(hash.ok());
    EXPECT_EQ(hash_to_hex(*hash), logged_hash);
    EXPECT_TRUE(hash_meets_difficulty(*hash, 1));
}

TEST(SoloMode, NodeDownGivesTheFiveErrorLines) {
    std::string url;
    {
        TestNode gone;  // a port that nobody listens on once it is destroyed
        url = "http://miner:s3cret@127.0.0.1:" + std::to_string(gone.port()) + "/json_rpc";
    }
    auto miner = start_miner(url);
    EXPECT_EQ(miner.wait_exit(kWait), 1);
    const std::string err = miner.err();
    EXPECT_TRUE(
        in_order(err, {"INFO Testing connection to node...", "ERROR ✗ Failed to connect to node: ",
                       "ERROR Please check that:", "ERROR   1. Node is running",
                       "ERROR   2. RPC endpoint is correct: http://miner:***@127.0.0.1:",
                       "ERROR   3. Node is synchronized", "Error: "}));
    EXPECT_EQ(miner.out().find("SOLO MINING STARTED"), std::string::npos);
    EXPECT_EQ(err.find("Creating mining coordinator"), std::string::npos);
}

TEST(SoloMode, StartUpFailures) {
    struct Case {
        const char* name;
        std::function<void(TestNode&)> script;
        std::vector<std::string> err_lines;
    };
    const Case cases[] = {
        {"status other than OK",
         [](TestNode& n) { n.set_info({.status = "BUSY"}); },
         {"ERROR ✗ Failed to connect to node: Node status: BUSY", "ERROR   3. Node is synchronized",
          "Error: \"Node status: BUSY\""}},
        {"RandomX work without a seed hash",
         [](TestNode& n) {
             TestTemplate t = tmpl(1, 1000, 12);
             t.seed_hash = "";
             n.set_template(t);
         },
         {"  Major version: 12", "INFO Algorithm: RandomX (HF v12) ✓",
          "ERROR Mining error: Missing seed_hash", "Error: \"Missing seed_hash\""}},
        {"RandomX work with a seed hash of 31 bytes",
         [](TestNode& n) {
             TestTemplate t = tmpl(1, 1000, 12);
             t.seed_hash = std::string(62, 'a');
             n.set_template(t);
         },
         {"ERROR Mining error: Invalid seed_hash: 31 bytes, need 32"}},
        {"hashing blob of one character",
         [](TestNode& n) {
             n.set_template({.blocktemplate_blob = test::make_blob(7), .blockhashing_blob = "7"});
         },
         {"ERROR Mining error: blockhashing_blob too short"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestNode node;
        c.script(node);
        auto miner = start_miner(node.url());
        EXPECT_EQ(miner.wait_exit(kWait), 1);
        EXPECT_TRUE(in_order(miner.err(), c.err_lines));
        EXPECT_EQ(miner.err().find("Spawning"), std::string::npos);
        EXPECT_TRUE(node.requests("submit_block").empty());
    }
}

TEST(SoloMode, SecondGetInfoFailingOnlyWarns) {
    TestNode node;
    node.set_template(tmpl(1'000'000'000));
    const std::string info = test::node_info_json({});
    node.push_reply("get_info", NodeReply::with_result(info));
    node.push_reply("get_info", NodeReply::error(-1, "busy"));
    auto miner = start_miner(node.url());
    ASSERT_TRUE(miner.wait_for_err("✓ All mining threads started!", kWait)) << miner.err();
    EXPECT_TRUE(in_order(miner.err(), {"✓ Connected to node successfully!",
                                       "WARN Could not get node info: RPC error -1: busy",
                                       "Creating mining coordinator..."}));
    EXPECT_EQ(miner.err().find("Node information:"), std::string::npos);
    stop_cleanly(miner);
}

TEST(SoloMode, NewHeightIsLoggedAndMined) {
    TestNode node;
    node.set_template(tmpl(1, 1000));
    auto miner = start_miner(node.url());
    ASSERT_TRUE(miner.wait_for_err("📤 Submitting block at height 1000", kWait)) << miner.err();
    node.set_template(tmpl(1, 1001));
    ASSERT_TRUE(miner.wait_for_err("📤 Submitting block at height 1001", kWait)) << miner.err();
    stop_cleanly(miner);

    const std::string err = miner.err();
    EXPECT_NE(
        err.find("INFO ⛏️  New block! Height: 1000 → 1001 | Difficulty: 1 | Workers updated"),
        std::string::npos);
    // Every block went out in the template it was found for.
    const auto blob_1000 = bytes_of(test::make_blob(7, 1000, 96));
    const auto blob_1001 = bytes_of(test::make_blob(7, 1001, 96));
    bool saw_1001 = false;
    for (const auto& r : node.requests("submit_block")) {
        auto block = bytes_of(submitted_blob(r));
        for (int b = 39; b <= 42; ++b)
            block[b] = 0;
        saw_1001 = saw_1001 || block == blob_1001;
        EXPECT_TRUE(block == blob_1000 || block == blob_1001);
    }
    EXPECT_TRUE(saw_1001);
}

TEST(SoloMode, RejectedBlocksAreLoggedAndMiningGoesOn) {
    TestNode node;
    node.set_template(tmpl(1));
    node.set_handler("submit_block", [](const test::RecordedRequest&) {
        return NodeReply::error(-7, "Block not accepted");
    });
    auto miner = start_miner(node.url());
    ASSERT_TRUE(node.wait_for_requests("submit_block", 2, kWait)) << miner.err();
    ASSERT_TRUE(miner.wait_for_err(
        "ERROR ❌ Failed to submit block: RPC error -7: Block not accepted", kWait));
    stop_cleanly(miner);
    EXPECT_EQ(miner.err().find("Block submitted successfully"), std::string::npos);
}

// A node that answers "BUSY" has not taken the block: no success line, no
// count, the block offered again while its template is mined.
TEST(SoloMode, ABusyNodeIsNoSuccess) {
    TestNode node;
    node.set_template(tmpl(1));
    node.set_submit_status("BUSY");
    auto miner = start_miner(node.url());
    ASSERT_TRUE(
        miner.wait_for_err("ERROR ❌ Failed to submit block: the node answered with "
                           "status BUSY",
                           kWait))
        << miner.err();
    ASSERT_TRUE(miner.wait_for_err("again (attempt 2 of 3)...", kWait)) << miner.err();
    stop_cleanly(miner);
    EXPECT_EQ(miner.err().find("Block submitted successfully"), std::string::npos);
}

// Ends of a run that are failures: status 1 and an "Error:" line, never the
// success or stop lines.
TEST(SoloMode, RunsThatCannotMineFail) {
    struct Case {
        const char* name;
        TestTemplate tmpl;
        std::vector<std::string> args;
        std::vector<std::string> err_lines;
    };
    TestTemplate short_blob = tmpl(1);
    short_blob.blocktemplate_blob = test::make_blob(7, 1000, 96);
    short_blob.blockhashing_blob = test::make_blob(7, 1000, 43).substr(0, 84);  // 42 bytes
    const Case cases[] = {
        {"hashing blob too short for a nonce",
         short_blob,
         {"-t", "1"},
         {"ERROR Mining error: Failed to decode blob: Blob too short: 42 bytes, need at least 43",
          "Error: \"Failed to decode blob: Blob too short: 42 bytes, need at least 43\""}},
        {"thread count that cannot be honoured",
         tmpl(1'000'000'000),
         {"-t", "99999999999999"},
         {"Spawning 99999999999999 mining threads...",
          "ERROR Mining error: Cannot start 99999999999999 mining threads: at most 1024 are "
          "supported",
          "Error: \"Cannot start 99999999999999 mining threads"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestNode node;
        node.set_template(c.tmpl);
        std::vector<std::string> args{"-u", node.url(), "-w", kWallet};
        args.insert(args.end(), c.args.begin(), c.args.end());
        MinerProcess miner(args, {{"ZOL_TEST_REFRESH_MS", "200"}});
        EXPECT_EQ(miner.wait_exit(kWait), 1) << miner.err();
        EXPECT_TRUE(in_order(miner.err(), c.err_lines));
        EXPECT_EQ(miner.err().find("Mining stopped"), std::string::npos) << miner.err();
        EXPECT_EQ(miner.out().find("MINER STOPPED"), std::string::npos);
    }
}

// A node that never answers a submission: blocks found meanwhile do not pile
// up; the oldest of a template are dropped, and said so.
TEST(SoloMode, FoundBlocksStayBoundedWhileTheNodeHangs) {
    TestNode node;
    node.set_template(tmpl(1));
    node.set_handler("submit_block", [](const test::RecordedRequest&) {
        return NodeReply::with_result(R"({"status":"OK"})").delayed(4s);
    });
    auto miner = start_miner(node.url());
    ASSERT_TRUE(miner.wait_for_err("WARN Dropped found block at height 1000 with nonce ", kWait))
        << miner.err();
    EXPECT_EQ(node.requests("submit_block").size(), 1u);
    stop_cleanly(miner);
}

// The independent vectors of one blob: its hex with nonce 0 and the hashes
// of nonces 0, 1 and 2.
struct VectorBlob {
    std::string blob_hex;
    std::map<std::uint32_t, std::string> hashes;
};

VectorBlob vector_blob(const std::string& variant, const std::string& height) {
    VectorBlob v;
    for (const auto& row : test::read_vector_file("cryptonight.txt")) {
        if (row.size() != 4 || row[0] != variant || row[1] != height || row[2].size() != 152)
            continue;
        std::string blob = row[2];
        const auto nonce = static_cast<std::uint32_t>(std::stoul(blob.substr(78, 2), nullptr, 16));
        blob.replace(78, 8, "00000000");
        if (v.blob_hex.empty())
            v.blob_hex = blob;
        if (blob == v.blob_hex)
            v.hashes[nonce] = row[3];
    }
    return v;
}

// A network upgrade in mid-run: the new template is hashed with its own
// major version's variant, checked against independent vectors.
TEST(SoloMode, NewMajorVersionIsHashedWithItsVariant) {
    const struct {
        VectorBlob vectors;
        std::uint64_t height;
        std::uint8_t major;
    } steps[] = {{vector_blob("v2", "-"), 2000, 8}, {vector_blob("v4", "1806260"), 1806260, 10}};
    TestNode node;
    std::optional<MinerProcess> miner;
    for (const auto& step : steps) {
        ASSERT_EQ(step.vectors.hashes.size(), 3u);
        TestTemplate t = tmpl(1, step.height, step.major);
        t.blockhashing_blob = step.vectors.blob_hex;
        t.blocktemplate_blob = step.vectors.blob_hex;
        node.set_template(t);
        if (!miner) {
            miner.emplace(std::vector<std::string>{"-u", node.url(), "-w", kWallet, "-t", "1"},
                          std::map<std::string, std::string>{{"ZOL_TEST_REFRESH_MS", "200"},
                                                             {"ZOL_TEST_STATS_MS", "500"}});
        }
        ASSERT_TRUE(miner->wait_for_err(
            "BLOCK FOUND by thread 0! Height: " + std::to_string(step.height) + " Nonce: 2 ",
            kWait))
            << miner->err();
    }
    stop_cleanly(*miner);

    const std::string err = miner->err();
    for (const auto& step : steps) {
        for (const auto& [nonce, hash] : step.vectors.hashes) {
            const std::string line =
                "BLOCK FOUND by thread 0! Height: " + std::to_string(step.height) +
                " Nonce: " + std::to_string(nonce) + " Hash: " + hash;
            EXPECT_NE(err.find(line), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(in_order(err, {"Initializing PoW engine: algorithm=CryptoNight, major_version=8",
                               "Initializing PoW engine: algorithm=CryptoNight, major_version=10",
                               "New block! Height: 2000 → 1806260"}));
}

// The configured intervals, not the defaults (30 s and 5 s), set the periods
// of the statistics table and of the template refresh.
TEST(SoloMode, IntervalOptionsSetTheStatisticsAndRefreshPeriods) {
    TestNode node;
    node.set_template(tmpl(1'000'000'000'000));
    MinerProcess miner({"-u", node.url(), "-w", kWallet, "-t", "1", "--stats-interval", "2",
                        "--refresh-interval", "1"},
                       {});
    // When each of the first three tables appeared.
    std::vector<std::chrono::steady_clock::time_point> tables;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (tables.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        const std::string err = miner.err();
        std::size_t count = 0;
        for (auto at = err.find("Mining Statistics"); at != std::string::npos;
             at = err.find("Mining Statistics", at + 1))
            ++count;
        while (tables.size() < count)
            tables.push_back(std::chrono::steady_clock::now());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(tables.size(), 3u) << miner.err();
    const auto templates_at_third_table = node.requests("get_block_template").size();
    stop_cleanly(miner);

    for (std::size_t k = 1; k < tables.size(); ++k) {
        const auto gap = tables[k] - tables[k - 1];
        EXPECT_GT(gap, 1500ms) << "table " << k;
        EXPECT_LT(gap, 3500ms) << "table " << k;
    }
    // About four seconds of mining: the initial template and a refresh each
    // second (one refresh at most with the default period).
    EXPECT_GE(templates_at_third_table, 4u);
}

// Quiet mode hides the per-block progress lines but not a found block.
TEST(SoloMode, QuietModeKeepsFoundBlocks) {
    TestNode node;
    node.set_template(tmpl(1));
    MinerProcess miner({"-q", "-u", node.url(), "-w", kWallet, "-t", "1"},
                       {{"ZOL_TEST_REFRESH_MS", "200"}});
    ASSERT_TRUE(miner.wait_for_err("Block submitted successfully! Status: OK", kWait))
        << miner.err();
    miner.interrupt();
    EXPECT_EQ(miner.wait_exit(kWait), 0) << miner.err();
    const std::string err = miner.err();
    EXPECT_NE(err.find("BLOCK FOUND by thread 0!"), std::string::npos) << err;
    EXPECT_EQ(err.find("Submitting block at height"), std::string::npos) << err;
    EXPECT_EQ(err.find("Running in solo mining mode"), std::string::npos) << err;
}

}  // namespace
}  // namespace zol
