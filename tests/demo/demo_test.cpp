// The README's demonstration in small: the shipped zol-testpool and zol-miner
// run side by side, shares are accepted, and Ctrl+C ends both cleanly.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "support/miner_process.hpp"

namespace zol::test {
namespace {

using namespace std::chrono_literals;

const std::string kWallet =
    "4P8YJZahNbh9qFv5cH6bK3Gncr7iaetqTsXdAVNqK5a4mdDHnWRkAdVQy6tTcGbFiGCM6UYY8jXkn5AjPJm4H6YvLW3qT9"
    "x";

// The decimal number that follows `label` in `text`, or -1 when there is none.
long number_after(const std::string& text, std::string_view label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos)
        return -1;
    const std::size_t start = at + label.size();
    std::size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return end == start ? -1 : std::stol(text.substr(start, end - start));
}

TEST(Demonstration, MinerGetsSharesAcceptedByTheBundledPoolAndBothStopCleanly) {
    // A low share difficulty keeps the test short even in sanitizer builds. A share
    // still in flight when Ctrl+C closes the connection is reported as rejected by
    // the miner, so rejections are checked on the pool's side only.
    MinerProcess pool(ZOL_BIN_DIR "/zol-testpool",
                      {"--port", "0", "--share-diff", "4", "--job-period", "5"}, {});
    long port = -1;
    for (auto waited = 0ms; port < 0 && waited < 20s; waited += 50ms) {
        std::this_thread::sleep_for(50ms);
        port = number_after(pool.out(), "listening on 127.0.0.1:");
    }
    ASSERT_GT(port, 0) << pool.out() << pool.err();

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
    const std::string pool_out = pool.out();
    EXPECT_GE(number_after(pool_out, "Shares accepted: "), 2) << pool_out;
    EXPECT_EQ(number_after(pool_out, ", rejected: "), 0) << pool_out;
}

}  // namespace
}  // namespace zol::test
