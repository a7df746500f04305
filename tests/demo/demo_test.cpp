// The README's demonstration in small: the shipped zol-testpool and zol-miner
// run side by side, shares are accepted, and Ctrl+C ends both cleanly.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "pool/miner_process.hpp"

namespace zol::test {
namespace {

using namespace std::chrono_literals;

const std::string kWallet =
    "4P8YJZahNbh9qFv5cH6bK3Gncr7iaetqTsXdAVNqK5a4mdDHnWRkAdVQy6tTcGbFiGCM6UYY8jXkn5AjPJm4H6YvLW3qT9"
    "x";

// The port the pool printed on its first line, or 0 while it has not.
int listening_port(const MinerProcess& pool) {
    static const std::regex line("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch match;
    const std::string out = pool.out();
    return std::regex_search(out, match, line) ? std::stoi(match[1]) : 0;
}

TEST(Demonstration, MinerGetsSharesAcceptedByTheBundledPoolAndBothStopCleanly) {
    // A low share difficulty keeps the test short even in sanitizer builds. A share
    // still in flight when Ctrl+C closes the connection is reported as rejected by
    // the miner, so rejections are checked on the pool's side only.
    MinerProcess pool(ZOL_BIN_DIR "/zol-testpool",
                      {"--port", "0", "--share-diff", "4", "--job-period", "5"}, {});
    int port = 0;
    for (auto waited = 0ms; port == 0 && waited < 20s; waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        port = listening_port(pool);
    }
    ASSERT_NE(port, 0) << pool.out() << pool.err();

    MinerProcess miner(
        ZOL_BIN_DIR "/zol-miner",
        {"-u", "stratum+tcp://127.0.0.1:" + std::to_string(port), "-w", kWallet, "-t", "1"}, {});
    ASSERT_TRUE(miner.wait_for_err("✓ Login successful", 30s)) << miner.err();
    ASSERT_TRUE(miner.wait_for_err("SHARE ACCEPTED", 240s, 2)) << miner.err();

    miner.interrupt();
    ASSERT_EQ(miner.wait_exit(60s), 0) << miner.err();
    EXPECT_NE(miner.out().find("MINER STOPPED"), std::string::npos);
    EXPECT_EQ(count_of(miner.err(), "Mining stopped by user"), 1u);

    pool.interrupt();
    ASSERT_EQ(pool.wait_exit(30s), 0) << pool.err();
    static const std::regex summary("Shares accepted: ([0-9]+), rejected: 0");
    std::smatch match;
    const std::string pool_out = pool.out();
    ASSERT_TRUE(std::regex_search(pool_out, match, summary)) << pool_out;
    EXPECT_GE(std::stoi(match[1]), 2);
}

}  // namespace
}  // namespace zol::test
