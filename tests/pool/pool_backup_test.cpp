// The real zol-miner with a backup pool: it moves to the backup when the
// first pool cannot be reached and back to the first pool once it returns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/miner_process.hpp"
#include "support/poll_until.hpp"
#include "testpool/test_pool.hpp"

namespace zol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;

constexpr milliseconds kWait = seconds(60);

// With port 0 the pool finds a free port itself, and port() tells which; a fixed port lets a pool
// appear where the miner already looks.
std::unique_ptr<testpool::TestPool> start_pool(std::uint16_t port = 0) {
    testpool::TestPoolOptions options;
    options.port = port;
    options.share_diff = 5;
    options.job_period = milliseconds(0);
    options.log_activity = false;
    auto pool = std::make_unique<testpool::TestPool>(options);
    auto started = pool->start();
    EXPECT_TRUE(started.ok()) << started.error().message;
    return pool;
}

TEST(PoolBackup, TheBackupTakesOverAndHandsBackToTheFirstPool) {
    // A port that refuses connections until the first pool starts on it.
    std::uint16_t first_port = 0;
    {
        // The probe pool is destroyed at the end of this block, which frees its port but leaves
        // the number known.
        auto probe = start_pool();
        first_port = probe->port();
    }
    auto backup = start_pool();
    auto miner = test::start_pool_miner(
        first_port,
        {{"NO_COLOR", "1"},
         {"ZOL_TEST_KEEPALIVE_MS", "300"},
         {"ZOL_TEST_RECONNECT_DELAY_MS", "20"},
         {"ZOL_TEST_FIRST_POOL_RETRY_MS", "300"}},
        {"--backup-url", "stratum+tcp://127.0.0.1:" + std::to_string(backup->port())});
    // An accepted share proves that the miner really works for the backup, not just that it
    // connected.
    ASSERT_TRUE(test::poll_until([&] { return backup->share_counts().accepted >= 1; }, kWait))
        << miner->err();
    EXPECT_THAT(miner->err(), HasSubstr("INFO Switching to a backup pool: 127.0.0.1:" +
                                        std::to_string(backup->port())));

    // Starts on the port the miner was given first, while the miner is still busy with the backup.
    auto first = start_pool(first_port);
    ASSERT_TRUE(test::poll_until([&] { return first->share_counts().accepted >= 1; }, kWait))
        << miner->err();
    EXPECT_THAT(miner->err(), HasSubstr("INFO Switching back to the first pool: 127.0.0.1:" +
                                        std::to_string(first_port)));
    // Read only after the first pool has accepted a share, when the move is done. The same number
    // after the exit shows that nothing more went to the backup.
    const auto on_backup = backup->share_counts().accepted;
    miner->interrupt();
    EXPECT_EQ(miner->wait_exit(kWait), 0) << miner->err();
    EXPECT_EQ(backup->share_counts().accepted, on_backup) << "no shares for the backup any more";
    // The change of pools must not cost the first pool a single rejected share.
    EXPECT_EQ(first->share_counts().rejected, 0u);
    EXPECT_THAT(miner->err(), Not(HasSubstr("Fatal error")));
}

}  // namespace
}  // namespace zol
