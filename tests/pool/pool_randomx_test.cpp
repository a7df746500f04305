// The real zol-miner on RandomX jobs (major version 12) from the in-process
// test pool, which verifies every share with the job's seed hash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "support/miner_process.hpp"
#include "support/poll_until.hpp"
#include "testpool/test_pool.hpp"

namespace zol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::MinerProcess;
using testing::HasSubstr;
using testing::Not;

constexpr milliseconds kWait = seconds(90);

std::unique_ptr<MinerProcess> start_miner(std::uint16_t port) {
    return test::start_pool_miner(
        port,
        std::map<std::string, std::string>{{"NO_COLOR", "1"},
                                           {"ZOL_LOG", "zol_miner::stratum=debug"},
                                           {"ZOL_TEST_KEEPALIVE_MS", "300"},
                                           {"ZOL_TEST_STATS_MS", "500"}},
        // Light mode: the 2 GiB dataset would take the suite's time.
        std::vector<std::string>{"--randomx-mode", "light"});
}

std::unique_ptr<testpool::TestPool> start_pool(std::uint64_t seed_every = 0,
                                               bool verify_shares = true,
                                               PoolDialect dialect = PoolDialect::Zolnet) {
    testpool::TestPoolOptions options;
    options.dialect = dialect;
    options.major_version = 12;
    options.share_diff = 2;
    options.seed_every = seed_every;
    options.job_period = milliseconds(0);
    options.log_activity = false;
    options.verify_shares = verify_shares;
    auto pool = std::make_unique<testpool::TestPool>(options);
    auto started = pool->start();
    EXPECT_TRUE(started.ok()) << started.error().message;
    return pool;
}

std::size_t submits_for(const testpool::TestPool& pool, const std::string& job_id) {
    std::size_t n = 0;
    for (const auto& r : pool.requests()) {
        if (!r.message.is_object() || r.message.value("method", "") != "submit")
            continue;
        const auto& params = r.message["params"];
        if ((params.is_object() ? params["job_id"] : params[1]) == job_id)
            ++n;
    }
    return n;
}

void stop_cleanly(MinerProcess& miner) {
    miner.interrupt();
    EXPECT_EQ(miner.wait_exit(kWait), 0) << miner.err();
    EXPECT_THAT(miner.err(), HasSubstr("INFO Mining stopped successfully."));
}

class PoolRandomXDialects : public testing::TestWithParam<PoolDialect> {};

// RandomX shares under a first seed, then under a second one after a seed
// change, then CryptoNight again for a major-10 job: the pool accepts them
// all, in either dialect (the standard one names the algorithm of each job:
// rx/0, then cn/r).
TEST_P(PoolRandomXDialects, SharesAreVerifiedAcrossASeedChangeAndBackToCryptoNight) {
    auto pool = start_pool(/*seed_every=*/1, /*verify_shares=*/true, GetParam());
    const std::string first_seed = pool->current_job()["seed_hash"].get<std::string>();
    auto miner = start_miner(pool->port());
    ASSERT_TRUE(test::poll_until([&] { return submits_for(*pool, "job-1") >= 2; }, kWait))
        << miner->err();

    const nlohmann::json second = pool->push_job();
    const std::string second_seed = second["seed_hash"].get<std::string>();
    ASSERT_NE(second_seed, first_seed);
    ASSERT_TRUE(miner->wait_for_err("RandomX seed changed to " + second_seed.substr(0, 16), kWait))
        << miner->err();
    ASSERT_TRUE(test::poll_until([&] { return submits_for(*pool, "job-2") >= 2; }, kWait))
        << miner->err();

    testpool::JobSpec cryptonight;
    cryptonight.blob_hex = "0a" + std::string(150, '3');
    const nlohmann::json third = pool->push_job(cryptonight);
    EXPECT_FALSE(third.contains("seed_hash"));
    ASSERT_TRUE(test::poll_until([&] { return submits_for(*pool, "job-3") >= 1; }, kWait))
        << miner->err();
    // The pool has given its verdict on these shares (a share still in flight
    // when the miner stops has none).
    ASSERT_TRUE(test::poll_until(
        [&] {
            const auto counts = pool->share_counts();
            return counts.accepted + counts.rejected >= 5;
        },
        kWait));
    stop_cleanly(*miner);
    EXPECT_EQ(pool->share_counts().rejected, 0u) << miner->err();
    const std::string err = miner->err();
    EXPECT_THAT(err, HasSubstr("RandomX ready for seed " + first_seed.substr(0, 16)));
    EXPECT_THAT(err, HasSubstr("Huge pages: "));
    EXPECT_THAT(err, HasSubstr("Initializing PoW engine: algorithm=CryptoNight, major_version=10"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, PoolRandomXDialects,
                         testing::Values(PoolDialect::Zolnet, PoolDialect::Cryptonote),
                         [](const auto& info) { return std::string(dialect_name(info.param)); });

// A reconnection keeps the RandomX cache of an unchanged seed: it is built
// once, and shares resume on the new connection without a rebuild.
TEST(PoolRandomX, AReconnectionKeepsTheCacheOfTheSameSeed) {
    auto pool = start_pool();
    auto miner = start_miner(pool->port());
    ASSERT_TRUE(test::poll_until([&] { return submits_for(*pool, "job-1") >= 1; }, kWait))
        << miner->err();
    pool->close_connections();
    ASSERT_TRUE(pool->wait_for_connections(2, kWait)) << miner->err();
    // A new job of the same seed: shares hashed on the kept cache verify.
    const std::string next = pool->push_job()["job_id"];
    const auto accepted = pool->share_counts().accepted;
    ASSERT_TRUE(test::poll_until(
        [&] { return submits_for(*pool, next) >= 1 && pool->share_counts().accepted > accepted; },
        kWait))
        << miner->err();
    stop_cleanly(*miner);
    const std::string err = miner->err();
    EXPECT_EQ(test::count_of(err, "RandomX ready for seed"), 1u) << err;
    EXPECT_THAT(err, Not(HasSubstr("RandomX seed changed")));
}

// A RandomX job whose seed hash is missing or unusable is not applied; the
// miner keeps mining (and submitting for) the previous job.
TEST(PoolRandomX, JobWithoutAUsableSeedHashIsIgnored) {
    auto pool = start_pool();
    auto miner = start_miner(pool->port());
    ASSERT_TRUE(test::poll_until([&] { return submits_for(*pool, "job-1") >= 1; }, kWait))
        << miner->err();

    struct Case {
        std::string seed_hash;
        std::string why;
    };
    const Case cases[] = {
        {"", "Missing seed_hash"},
        {"zz" + std::string(62, '0'), "Invalid seed_hash: "},
        {std::string(62, 'a'), "Invalid seed_hash: 31 bytes, need 32"},
    };
    for (const Case& c : cases) {
        testpool::JobSpec job_spec;
        job_spec.seed_hash = c.seed_hash;
        const nlohmann::json job = pool->push_job(job_spec);
        const std::string id = job["job_id"].get<std::string>();
        ASSERT_TRUE(miner->wait_for_err("WARN Ignoring job " + id + " at height " +
                                            std::to_string(job["height"].get<std::uint64_t>()) +
                                            ": " + c.why,
                                        kWait))
            << miner->err();
    }
    EXPECT_THAT(miner->err(), HasSubstr("; mining continues with the previous job"));
    const std::size_t before = submits_for(*pool, "job-1");
    ASSERT_TRUE(test::poll_until([&] { return submits_for(*pool, "job-1") > before; }, kWait))
        << miner->err();
    stop_cleanly(*miner);
    for (const char* id : {"job-2", "job-3", "job-4"})
        EXPECT_EQ(submits_for(*pool, id), 0u) << id;
    EXPECT_EQ(pool->share_counts().rejected, 0u);
}

// The pool sends nothing but replies, and the first RandomX cache takes
// longer to build than the connection may stay silent: the keep-alives sent
// meanwhile keep it, and shares follow on the first connection.
TEST(PoolRandomX, AQuietPoolKeepsTheConnectionWhileTheCacheBuilds) {
    // A pool that recomputed the shares would itself fall silent while it
    // builds its own cache for the first share.
    auto pool = start_pool(/*seed_every=*/0, /*verify_shares=*/false);
    auto miner = test::start_pool_miner(
        pool->port(),
        {{"NO_COLOR", "1"}, {"ZOL_TEST_KEEPALIVE_MS", "50"}, {"ZOL_TEST_IDLE_LIMIT_MS", "250"}},
        {"--randomx-mode", "light"});
    ASSERT_TRUE(test::poll_until([&] { return submits_for(*pool, "job-1") >= 2; }, kWait))
        << miner->err();
    stop_cleanly(*miner);
    EXPECT_EQ(pool->connection_count(), 1u) << miner->err();
    EXPECT_THAT(miner->err(), Not(HasSubstr("connection considered lost")));
    // The build did outlast the silence the connection may keep.
    const std::string err = miner->err();
    const auto built = err.find("built in ");
    ASSERT_NE(built, std::string::npos) << err;
    EXPECT_GT(std::stod(err.substr(built + 9)), 0.25)
        << "the cache built too fast to show anything";
}

// Ctrl+C or SIGTERM while the fast-mode dataset builds is a stop like any
// other: the stop lines, the banner, status 0.
TEST(PoolRandomX, AStopDuringTheDatasetBuildIsACleanStop) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto pool = start_pool();
        auto miner = std::make_unique<MinerProcess>(
            ZOL_BIN_DIR "/zol-miner",
            std::vector<std::string>{"-u",
                                     "stratum+tcp://127.0.0.1:" + std::to_string(pool->port()),
                                     "-w", test::kTestWallet, "-t", "1", "--fast-mode"},
            std::map<std::string, std::string>{{"NO_COLOR", "1"}});
        ASSERT_TRUE(miner->wait_for_err("Building the RandomX dataset", kWait)) << miner->err();
        miner->send_signal(signal);
        EXPECT_EQ(miner->wait_exit(kWait), 0) << miner->err();
        EXPECT_THAT(miner->err(), HasSubstr("INFO Mining stopped by user"));
        EXPECT_THAT(miner->err(), Not(HasSubstr("Fatal error")));
        EXPECT_THAT(miner->err(), Not(HasSubstr("Error:")));
        EXPECT_THAT(miner->out(), HasSubstr("MINER STOPPED"));
    }
}

TEST(PoolRandomX, FirstJobWithoutSeedHashFailsTheRun) {
    auto pool = start_pool();
    testpool::JobSpec job_spec;
    job_spec.seed_hash = "";
    pool->push_job(job_spec);  // the job a login gets
    auto miner = start_miner(pool->port());
    EXPECT_EQ(miner->wait_exit(kWait), 1) << miner->err();
    EXPECT_THAT(miner->err(), HasSubstr("Missing seed_hash"));
    EXPECT_THAT(miner->err(), Not(HasSubstr("Starting mining threads")));
}

}  // namespace
}  // namespace zol
