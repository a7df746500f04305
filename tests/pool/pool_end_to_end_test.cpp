// The real zol-miner against the in-process test pool, stopped with SIGINT.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "support/miner_process.hpp"
#include "support/poll_until.hpp"
#include "testpool/test_pool.hpp"
#include "vector_file.hpp"

namespace zol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::count_of;
using test::MinerProcess;
using test::plain;
using testing::HasSubstr;
using testing::Not;

const std::string& kWallet = test::kTestWallet;
// Generous: hashing is slow in the sanitizer builds.
constexpr milliseconds kWait = seconds(60);

std::map<std::string, std::string> fast_env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{
        {"NO_COLOR", "1"},
        {"ZOL_LOG", "zol_miner::stratum=debug"},
        {"ZOL_TEST_KEEPALIVE_MS", "300"},
        {"ZOL_TEST_STATS_MS", "500"},
        {"ZOL_TEST_RECONNECT_DELAY_MS", "20"},
    };
    for (auto& [k, v] : extra)
        env[k] = v;
    return env;
}

std::unique_ptr<MinerProcess> start_miner(std::uint16_t port,
                                          std::map<std::string, std::string> extra_env = {}) {
    return test::start_pool_miner(port, fast_env(std::move(extra_env)));
}

std::unique_ptr<testpool::TestPool> start_pool(testpool::TestPoolOptions options) {
    options.job_period = milliseconds(0);
    options.log_activity = false;
    auto pool = std::make_unique<testpool::TestPool>(options);
    auto started = pool->start();
    EXPECT_TRUE(started.ok()) << started.error().message;
    return pool;
}

std::size_t requests_with(const testpool::TestPool& pool, const std::string& method,
                          const std::string& job_id = "") {
    std::size_t n = 0;
    for (const auto& r : pool.requests()) {
        if (!r.message.is_object() || r.message.value("method", "") != method)
            continue;
        if (!job_id.empty() && r.message["params"][1] != job_id)
            continue;
        ++n;
    }
    return n;
}

void expect_clean_user_stop(MinerProcess& miner) {
    miner.interrupt();
    EXPECT_EQ(miner.wait_exit(kWait), 0) << miner.err();
    const std::string err = plain(miner.err());
    EXPECT_THAT(err, HasSubstr("INFO Received Ctrl+C, stopping miner..."));
    EXPECT_EQ(count_of(err, "INFO Stopping mining...\n"), 1u) << err;
    EXPECT_THAT(err, HasSubstr("INFO All mining threads stopped"));
    EXPECT_THAT(err, HasSubstr("INFO Mining stopped successfully."));
    EXPECT_EQ(count_of(err, "INFO Mining stopped by user\n"), 1u);
    EXPECT_THAT(miner.out(), HasSubstr("  MINER STOPPED"));
}

TEST(PoolEndToEnd, MinesSharesFollowsJobsAndStopsOnCtrlC) {
    testpool::TestPoolOptions options;
    options.share_diff = 1;  // every hash is a share
    auto pool = start_pool(options);
    auto miner = start_miner(pool->port());

    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB | Height: 1000", kWait)) << miner->err();
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED | Thread: 0 |", kWait, 2)) << miner->err();
    EXPECT_GE(pool->share_counts().accepted, 2u);
    {
        const std::string err = plain(miner->err());
        EXPECT_THAT(err, HasSubstr("INFO 🏊 Running in Stratum pool mode\n"));
        EXPECT_THAT(err, HasSubstr("INFO Pool: 127.0.0.1:" + std::to_string(pool->port())));
        EXPECT_THAT(err, HasSubstr("INFO Wallet: " + kWallet + "\n"));
        EXPECT_THAT(err, HasSubstr("INFO Worker ID: rig7\n"));
        EXPECT_THAT(err, HasSubstr("INFO Logging in as worker: rig7"));
        EXPECT_THAT(err, HasSubstr("INFO Starting 1 mining threads..."));
        EXPECT_THAT(err, HasSubstr("INFO ✓ PoW engine initialized for version 10"));
        EXPECT_THAT(err, HasSubstr("DEBUG Thread 0: Started"));
        EXPECT_THAT(miner->out(), HasSubstr("  POOL MINING STARTED - Press Ctrl+C to stop"));
    }

    // Keep-alive and statistics after their (shortened) periods.
    EXPECT_TRUE(test::poll_until([&] { return requests_with(*pool, "keepalive") >= 1; }, kWait));
    EXPECT_TRUE(miner->wait_for_err("⛏️  Mining Statistics", kWait)) << miner->err();

    // The pool turns shares down.
    pool->set_responder([](const testpool::ReceivedRequest& r) -> std::optional<std::string> {
        if (r.message.value("method", "") != "submit")
            return std::nullopt;
        return nlohmann::json{{"id", r.message["id"]},
                              {"error", {{"code", -1}, {"message", "Low difficulty"}}}}
                   .dump() +
               "\n";
    });
    ASSERT_TRUE(miner->wait_for_err(
        "| Error: Share rejected: Object {\"code\": Number(-1), \"message\": String(\"Low "
        "difficulty\")}",
        kWait))
        << miner->err();
    pool->set_responder(nullptr);

    // A job of a new height reaches the worker.
    const nlohmann::json next = pool->push_job();
    const std::string next_id = next["job_id"];
    ASSERT_TRUE(miner->wait_for_err(
        "Job applied to mining threads | Height: 1001 | Job ID: " + next_id, kWait))
        << miner->err();
    EXPECT_TRUE(
        test::poll_until([&] { return requests_with(*pool, "submit", next_id) >= 1; }, kWait));

    // A job too short to carry a nonce is not applied.
    pool->send_raw(
        nlohmann::json{{"method", "job"},
                       {"params", testpool::TestPool::make_job_object("short", "0a0b0c", 1, 1002)}}
            .dump() +
        "\n");
    ASSERT_TRUE(miner->wait_for_err("WARN Ignoring job short at height 1002", kWait))
        << miner->err();

    // A newer job of the same height: shares go out under its id.
    pool->send_raw(nlohmann::json{{"method", "job"},
                                  {"params", testpool::TestPool::make_job_object(
                                                 "same-height", next["blob"], 1, 1001)}}
                       .dump() +
                   "\n");
    EXPECT_TRUE(test::poll_until([&] { return requests_with(*pool, "submit", "same-height") >= 1; },
                                 kWait));
    EXPECT_EQ(requests_with(*pool, "submit", "short"), 0u);

    expect_clean_user_stop(*miner);
    const std::string err = plain(miner->err());
    EXPECT_THAT(err, HasSubstr("DEBUG Thread 0: Stopped"));
    EXPECT_THAT(err, Not(HasSubstr("Connection to pool lost")));
    EXPECT_THAT(err, Not(HasSubstr("Reconnecting")));
}

TEST(PoolEndToEnd, ReconnectsAfterThePoolClosesTheConnection) {
    testpool::TestPoolOptions options;
    options.share_diff = 1'000'000'000;  // no shares: only the connection matters here
    auto pool = start_pool(options);
    auto miner = start_miner(pool->port());

    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait)) << miner->err();
    pool->close_connections();
    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait, 2)) << miner->err();
    pool->close_connections();
    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait, 3)) << miner->err();
    EXPECT_EQ(pool->connection_count(), 3u);

    // The workers' DEBUG lines come from their own threads and may fall between
    // the connection messages; the sequence is checked without them.
    std::string err;
    {
        std::istringstream lines(plain(miner->err()));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("DEBUG Thread ", 0) != 0)
                err += line + "\n";
        }
    }
    // Worker threads log too (engine set-up, huge pages), so the connection
    // thread's lines are checked for their order, not for being adjacent.
    const auto closed = err.find("WARN Stratum connection closed\n");
    const auto lost =
        err.find("ERROR ❌ Stratum connection lost - job receiver channel closed\n", closed);
    const auto stopping = err.find("INFO 💡 Stopping mining threads for reconnection...\n", lost);
    EXPECT_NE(closed, std::string::npos) << err;
    EXPECT_NE(lost, std::string::npos) << err;
    EXPECT_NE(stopping, std::string::npos) << err;
    EXPECT_EQ(count_of(err, "ERROR Mining error: Connection to pool lost\n"), 2u);
    EXPECT_EQ(count_of(err, "ERROR ❌ Initial connection failed: Connection to pool lost\n"), 1u);
    EXPECT_EQ(count_of(err, "WARN ⚠️  Connection lost: Connection to pool lost\n"), 1u);
    EXPECT_THAT(err, HasSubstr("INFO 🔄 Reconnecting in 5 seconds... (attempt 1, 600s remaining "
                               "until timeout)\nINFO 🔌 Reconnecting to pool...\n"));
    // Each loss ends a run that mined: the delays start again at attempt 1.
    EXPECT_EQ(count_of(err,
                       "INFO 🔄 Reconnecting in 5 seconds... (attempt 1, 600s remaining "
                       "until timeout)\n"),
              2u);

    // Only the current run's stop watcher answers Ctrl+C.
    expect_clean_user_stop(*miner);
}

TEST(PoolEndToEnd, RefusedConnectionsGiveUpAfterTheBudget) {
    // A port that nobody listens on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);

    auto miner = start_miner(ntohs(addr.sin_port), {{"ZOL_TEST_RECONNECT_DELAY_MS", "10"},
                                                    {"ZOL_TEST_RECONNECT_BUDGET_MS", "300"}});
    EXPECT_EQ(miner->wait_exit(kWait), 1);
    const std::string err = plain(miner->err());
    EXPECT_EQ(count_of(err,
                       "ERROR ❌ Initial connection failed: Failed to connect to Stratum "
                       "pool: Connection refused"),
              1u)
        << err;
    // Waits of 50, 100 and 150 ms use up the budget; the fourth failure gives up.
    EXPECT_EQ(count_of(err,
                       "WARN ⚠️  Connection lost: Failed to connect to Stratum pool: "
                       "Connection refused"),
              2u);
    // The budget of 300 ms is what the lines name (10 minutes by default).
    EXPECT_THAT(err, HasSubstr("(0.3 seconds). Giving up.\n"));
    EXPECT_THAT(err, HasSubstr("Error: \"Failed to reconnect to pool after 0.3 seconds\"\n"));
    EXPECT_THAT(err, Not(HasSubstr("Mining error")));
    EXPECT_THAT(miner->out(), Not(HasSubstr("MINER STOPPED")));
}

TEST(PoolEndToEnd, InvalidPortIsFatalWithoutRetry) {
    auto miner = std::make_unique<MinerProcess>(
        ZOL_BIN_DIR "/zol-miner",
        std::vector<std::string>{"-u", "stratum+tcp://127.0.0.1:99999", "-w", kWallet, "-t", "1"},
        fast_env());
    EXPECT_EQ(miner->wait_exit(kWait), 1);
    const std::string err = plain(miner->err());
    EXPECT_THAT(err, HasSubstr("ERROR ❌ Fatal error: Invalid port number\n"));
    EXPECT_THAT(err, HasSubstr("Error: \"Invalid port number\"\n"));
    EXPECT_THAT(err, Not(HasSubstr("Reconnecting")));
    EXPECT_THAT(err, Not(HasSubstr("Connecting to Stratum pool")));
}

TEST(PoolEndToEnd, SilentPoolCannotHangTheMiner) {
    testpool::TestPoolOptions options;
    options.share_diff = 1;
    auto pool = start_pool(options);
    // Logs in, then never answers a share.
    pool->set_responder([](const testpool::ReceivedRequest& r) -> std::optional<std::string> {
        if (r.message.value("method", "") == "submit")
            return std::string();
        return std::nullopt;
    });
    {
        auto miner = start_miner(pool->port(), {{"ZOL_TEST_REPLY_TIMEOUT_MS", "400"}});
        ASSERT_TRUE(miner->wait_for_err("| Error: Failed to receive response", kWait))
            << miner->err();
        // The worker goes on after the unanswered share.
        EXPECT_TRUE(test::poll_until([&] { return requests_with(*pool, "submit") >= 2; }, kWait));
        expect_clean_user_stop(*miner);
    }

    // A pool that does not even answer the login: Ctrl+C still ends the run at once.
    pool->set_responder([](const testpool::ReceivedRequest&) { return std::string(); });
    auto miner = start_miner(pool->port());
    ASSERT_TRUE(test::poll_until([&] { return requests_with(*pool, "login") >= 2; }, kWait));
    ASSERT_TRUE(miner->wait_for_err("Logging in as worker", kWait)) << miner->err();
    const auto start = std::chrono::steady_clock::now();
    miner->interrupt();
    EXPECT_EQ(miner->wait_exit(kWait), 0) << miner->err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
    EXPECT_THAT(miner->err(), HasSubstr("INFO Mining stopped by user"));
    EXPECT_THAT(miner->err(), Not(HasSubstr("Fatal error")));
}

// The independent CryptoNight vectors of one blob: its hex with nonce 0, its
// height, and the hashes of nonces 0, 1 and 2.
struct VectorBlob {
    std::string blob_hex;
    std::uint64_t height = 0;
    std::map<std::uint32_t, std::string> hashes;
};

VectorBlob vector_blob(const std::string& variant, const std::string& height) {
    VectorBlob v;
    for (const auto& row : test::read_vector_file("cryptonight.txt")) {
        if (row.size() != 4 || row[0] != variant || row[1] != height || row[2].size() != 152)
            continue;
        std::string blob = row[2];
        const auto nonce =
            static_cast<std::uint32_t>(std::stoul(blob.substr(78, 2), nullptr, 16));  // byte 39
        blob.replace(78, 8, "00000000");
        if (v.blob_hex.empty())
            v.blob_hex = blob;
        if (blob != v.blob_hex)
            continue;  // a second blob of the same variant
        v.hashes[nonce] = row[3];
    }
    v.height = height == "-" ? 2000 : std::stoull(height);
    return v;
}

// The submitted hash of each nonce of a job.
std::map<std::uint32_t, std::string> submitted_hashes(const testpool::TestPool& pool,
                                                      const std::string& job_id) {
    std::map<std::uint32_t, std::string> out;
    for (const auto& r : pool.requests()) {
        if (!r.message.is_object() || r.message.value("method", "") != "submit" ||
            r.message["params"][1] != job_id)
            continue;
        const auto nonce = static_cast<std::uint32_t>(
            std::stoul(r.message["params"][2].get<std::string>(), nullptr, 16));
        out[nonce] = r.message["params"][3].get<std::string>();
    }
    return out;
}

// A network upgrade in mid-run: each job is hashed with its own major
// version's variant (checked against independent vectors), and the engine
// line is logged again at each change.
TEST(PoolEndToEnd, NewMajorVersionIsHashedWithItsVariant) {
    testpool::TestPoolOptions options;
    options.share_diff = 1;  // every hash is a share
    auto pool = start_pool(options);
    auto miner = start_miner(pool->port());
    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait)) << miner->err();

    const struct {
        VectorBlob vectors;
        int major;
    } steps[] = {{vector_blob("v2", "-"), 8}, {vector_blob("v4", "1806260"), 10}};
    for (const auto& step : steps) {
        ASSERT_EQ(step.vectors.hashes.size(), 3u);
        const std::string id =
            pool->push_job({step.vectors.blob_hex, step.vectors.height, std::nullopt})["job_id"];
        ASSERT_TRUE(
            test::poll_until([&] { return submitted_hashes(*pool, id).size() >= 3; }, kWait))
            << miner->err();
        const auto hashes = submitted_hashes(*pool, id);
        for (const auto& [nonce, hash] : step.vectors.hashes) {
            ASSERT_TRUE(hashes.contains(nonce)) << "nonce " << nonce;
            EXPECT_EQ(hashes.at(nonce), hash) << "major " << step.major << " nonce " << nonce;
        }
    }
    expect_clean_user_stop(*miner);
    const std::string err = plain(miner->err());
    EXPECT_TRUE(err.find("Initializing PoW engine: algorithm=CryptoNight, major_version=8") <
                err.rfind("Initializing PoW engine: algorithm=CryptoNight, major_version=10"))
        << err;
    EXPECT_EQ(pool->share_counts().rejected, 0u);
}

// Several jobs a second at one height, every hash a share: each share is
// verified against the blob of the job id it carries.
TEST(PoolEndToEnd, SharesCarryTheJobTheyWereHashedFor) {
    testpool::TestPoolOptions options;
    options.share_diff = 1;
    auto pool = start_pool(options);
    auto miner = std::make_unique<MinerProcess>(
        ZOL_BIN_DIR "/zol-miner",
        std::vector<std::string>{"-u", "stratum+tcp://127.0.0.1:" + std::to_string(pool->port()),
                                 "-w", kWallet, "-t", "2"},
        fast_env());
    ASSERT_TRUE(miner->wait_for_err("SHARE ACCEPTED", kWait)) << miner->err();
    const std::uint64_t height = pool->current_job()["height"];
    // A new job every 120 ms (at least 24 of them) until three jobs have
    // shares; slow builds need more jobs for that.
    std::set<std::string> ids;
    std::set<std::string> with_shares;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while ((ids.size() < 24 || with_shares.size() < 3) &&
           std::chrono::steady_clock::now() < deadline) {
        ids.insert(
            pool->push_job({std::nullopt, height, std::nullopt})["job_id"].get<std::string>());
        std::this_thread::sleep_for(milliseconds(120));
        for (const auto& id : ids) {
            if (!submitted_hashes(*pool, id).empty())
                with_shares.insert(id);
        }
    }
    expect_clean_user_stop(*miner);
    EXPECT_GE(with_shares.size(), 3u) << miner->err();
    // (Shares cut off by the stop's closing of the connection never reach the
    // pool; the pool judged every share it received.)
    EXPECT_EQ(pool->share_counts().rejected, 0u) << miner->err();
}

}  // namespace
}  // namespace zol
