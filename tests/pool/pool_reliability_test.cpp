// The real zol-miner against pools that fail the way pools in the field do:
// connections closed during the login, pools gone silent or deaf, repeated
// outages, and a service manager's SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/loopback_listener.hpp"
#include "support/miner_process.hpp"
#include "support/poll_until.hpp"
#include "testpool/test_pool.hpp"

namespace zol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::count_of;
using test::MinerProcess;
using test::plain;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

// Generous: hashing is slow in the sanitizer builds.
constexpr milliseconds kWait = seconds(60);

std::unique_ptr<MinerProcess> start_miner(std::uint16_t port,
                                          std::map<std::string, std::string> extra_env = {},
                                          const std::vector<std::string>& extra_args = {}) {
    std::map<std::string, std::string> env{
        {"NO_COLOR", "1"},
        {"ZOL_TEST_KEEPALIVE_MS", "300"},
        {"ZOL_TEST_RECONNECT_DELAY_MS", "20"},
    };
    for (auto& [k, v] : extra_env)
        env[k] = v;
    return test::start_pool_miner(port, env, extra_args);
}

std::unique_ptr<testpool::TestPool> start_pool(std::uint64_t share_diff, bool verify = true) {
    testpool::TestPoolOptions options;
    options.share_diff = share_diff;
    options.job_period = milliseconds(0);
    options.log_activity = false;
    options.verify_shares = verify;
    auto pool = std::make_unique<testpool::TestPool>(options);
    auto started = pool->start();
    EXPECT_TRUE(started.ok()) << started.error().message;
    return pool;
}

// A stop ends with the stop banner as the last output and "Mining stopped by
// user" as the last log line: nothing of the pool connection comes after.
void expect_stopped_last(MinerProcess& miner, std::string_view signal_line) {
    EXPECT_EQ(miner.wait_exit(kWait), 0) << miner.err();
    const std::string err = plain(miner.err());
    EXPECT_THAT(err, HasSubstr(std::string("INFO ") + std::string(signal_line)));
    EXPECT_THAT(err, EndsWith("INFO Mining stopped successfully.\nINFO Mining stopped by user\n"));
    const std::string out = miner.out();
    const auto banner = out.rfind("  MINER STOPPED\n");
    ASSERT_NE(banner, std::string::npos) << out;
    // Only the banner's closing rule and blank line follow it.
    EXPECT_EQ(out.substr(banner + 16).find_first_not_of("═\n"), std::string::npos) << out;
}

TEST(PoolReliability, LoginClosedThreeTimesIsRetriedThenSharesAreAccepted) {
    auto pool = start_pool(1);
    // The pool reads the login and hangs up, on the first three connections.
    testpool::TestPool* raw = pool.get();
    pool->set_responder([raw](const testpool::ReceivedRequest& r) -> std::optional<std::string> {
        if (r.connection <= 3 && r.message.value("method", "") == "login") {
            raw->close_connections();
            return std::string();
        }
        return std::nullopt;
    });
    auto miner = start_miner(pool->port());
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED", kWait)) << miner->err();
    EXPECT_EQ(pool->connection_count(), 4u);
    EXPECT_GE(pool->share_counts().accepted, 1u);

    miner->interrupt();
    expect_stopped_last(*miner, "Received Ctrl+C, stopping miner...");
    const std::string err = plain(miner->err());
    EXPECT_EQ(count_of(err, "ERROR ❌ Initial connection failed: Failed to receive response\n"), 1u)
        << err;
    EXPECT_EQ(count_of(err, "WARN ⚠️  Connection lost: Failed to receive response\n"), 2u);
    EXPECT_THAT(err, HasSubstr("Reconnecting in 5 seconds... (attempt 1, 600s remaining"));
    EXPECT_THAT(err, HasSubstr("Reconnecting in 10 seconds... (attempt 2, "));
    EXPECT_THAT(err, HasSubstr("Reconnecting in 15 seconds... (attempt 3, "));
    EXPECT_THAT(err, Not(HasSubstr("Fatal error")));
}

TEST(PoolReliability, ASilentPoolIsLeftWithinTheIdleLimit) {
    auto pool = start_pool(1'000'000'000);  // no shares: only the connection matters
    // The first connection gets its login answered and then nothing at all.
    pool->set_responder([](const testpool::ReceivedRequest& r) -> std::optional<std::string> {
        if (r.connection == 1 && r.message.value("method", "") != "login")
            return std::string();
        return std::nullopt;
    });
    auto miner = start_miner(pool->port(), {{"ZOL_TEST_IDLE_LIMIT_MS", "1500"}});
    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait)) << miner->err();
    const auto silent_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait, 2)) << miner->err();
    // 1.5 s of silence, a 100 ms back-off, the new login.
    EXPECT_LT(std::chrono::steady_clock::now() - silent_since, seconds(10));
    EXPECT_EQ(pool->connection_count(), 2u);

    const std::string err = plain(miner->err());
    EXPECT_THAT(err, HasSubstr("WARN No line from Stratum pool for 1.5 seconds; connection "
                               "considered lost\n"));
    EXPECT_THAT(err, HasSubstr("ERROR Mining error: Connection to pool lost\n"));
    EXPECT_THAT(err, HasSubstr("ERROR ❌ Initial connection failed: Connection to pool lost\n"));
    miner->interrupt();
    expect_stopped_last(*miner, "Received Ctrl+C, stopping miner...");
}

TEST(PoolReliability, AnOutageAfterAReconnectionGetsAFreshBudget) {
    auto pool = start_pool(1'000'000'000);
    // A budget of 300 ms: long enough for one outage of quick retries, far
    // shorter than the mining between the two outages.
    auto miner = start_miner(pool->port(), {{"ZOL_TEST_RECONNECT_BUDGET_MS", "300"}});
    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait)) << miner->err();
    pool->close_connections();
    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait, 2)) << miner->err();
    std::this_thread::sleep_for(milliseconds(1000));
    pool->close_connections();
    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait, 3)) << miner->err();

    miner->interrupt();
    expect_stopped_last(*miner, "Received Ctrl+C, stopping miner...");
    const std::string err = plain(miner->err());
    // Each outage starts its delays at attempt 1.
    EXPECT_EQ(count_of(err, "INFO 🔄 Reconnecting in 5 seconds... (attempt 1, "), 2u) << err;
    EXPECT_THAT(err, Not(HasSubstr("Giving up")));
}

TEST(PoolReliability, ALoginRefusedByThePoolIsFatalAndItsErrorIsTheLastLine) {
    auto pool = start_pool(1);
    pool->set_responder([](const testpool::ReceivedRequest& r) -> std::optional<std::string> {
        return nlohmann::json{{"id", r.message["id"]},
                              {"error", {{"code", -1}, {"message", "Unauthorized worker"}}}}
                   .dump() +
               "\n";
    });
    auto miner = start_miner(pool->port(), {}, {"--pool-dialect", "zolnet"});
    EXPECT_EQ(miner->wait_exit(kWait), 1) << miner->err();
    const std::string err = plain(miner->err());
    const std::string error =
        R"(Login failed: Object {"code": Number(-1), "message": String("Unauthorized worker")})";
    EXPECT_THAT(err, HasSubstr("ERROR ❌ Fatal error: " + error + "\n"));
    EXPECT_THAT(err, EndsWith("Error: \"Login failed: Object {\\\"code\\\": Number(-1), "
                              "\\\"message\\\": String(\\\"Unauthorized worker\\\")}\"\n"));
    EXPECT_THAT(err, Not(HasSubstr("Stratum connection closed")));
    EXPECT_THAT(err, Not(HasSubstr("Reconnecting")));
    EXPECT_EQ(pool->connection_count(), 1u);
}

// A pool that took our login, lost the connection and then answers the new
// login with "Server busy" is waited for; its refusal is no fatal error.
TEST(PoolReliability, ALoginRefusedAfterMiningIsRetriedAndSharesResume) {
    auto pool = start_pool(1);
    pool->set_responder([](const testpool::ReceivedRequest& r) -> std::optional<std::string> {
        if (r.connection == 2 && r.message.value("method", "") == "login") {
            return nlohmann::json{{"id", r.message["id"]},
                                  {"error", {{"code", -1}, {"message", "Server busy, try later"}}}}
                       .dump() +
                   "\n";
        }
        return std::nullopt;
    });
    auto miner = start_miner(pool->port());
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED", kWait)) << miner->err();
    pool->close_connections();
    ASSERT_TRUE(pool->wait_for_connections(3, kWait)) << miner->err();
    const std::size_t before = count_of(miner->err(), "💚 SHARE ACCEPTED");
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED", kWait, before + 1)) << miner->err();

    miner->interrupt();
    expect_stopped_last(*miner, "Received Ctrl+C, stopping miner...");
    const std::string err = plain(miner->err());
    EXPECT_THAT(err, HasSubstr("WARN ⚠️  Connection lost: Login failed: "));
    EXPECT_THAT(err, HasSubstr("Server busy, try later"));
    EXPECT_THAT(err, Not(HasSubstr("Fatal error")));
}

TEST(PoolReliability, APoolOnTheIpv6LoopbackIsMined) {
    testpool::TestPoolOptions options;
    options.ipv6 = true;
    options.share_diff = 1;
    options.job_period = milliseconds(0);
    options.log_activity = false;
    testpool::TestPool pool(options);
    auto started = pool.start();
    if (!started.ok() &&
        started.error().message.find("Cannot assign requested address") != std::string::npos) {
        GTEST_SKIP() << "no IPv6 loopback here: " << started.error().message;
    }
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto miner = test::start_pool_miner("stratum+tcp://[::1]:" + std::to_string(pool.port()),
                                        {{"NO_COLOR", "1"}});
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED", kWait)) << miner->err();
    EXPECT_THAT(miner->err(), HasSubstr("INFO Pool: [::1]:" + std::to_string(pool.port())));
    miner->interrupt();
    expect_stopped_last(*miner, "Received Ctrl+C, stopping miner...");
}

// With the automatic dialect a refused zolnet login is tried once more in the
// standard dialect, at once; that refusal is fatal.
TEST(PoolReliability, AnAutomaticDialectTriesTheStandardLoginOnceBeforeGivingUp) {
    auto pool = start_pool(1);
    pool->set_responder([](const testpool::ReceivedRequest& r) -> std::optional<std::string> {
        return nlohmann::json{{"id", r.message["id"]},
                              {"error", {{"code", -1}, {"message", "Unauthorized worker"}}}}
                   .dump() +
               "\n";
    });
    auto miner = start_miner(pool->port());
    EXPECT_EQ(miner->wait_exit(kWait), 1) << miner->err();
    const std::string err = plain(miner->err());
    EXPECT_THAT(err, HasSubstr("ERROR ❌ Fatal error: Login failed: Unauthorized worker\n"));
    EXPECT_THAT(err, Not(HasSubstr("Reconnecting")));
    const auto requests = pool->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].message["params"].is_array());
    EXPECT_EQ(requests[1].message["params"]["login"], test::kTestWallet + ".rig7");
    EXPECT_EQ(requests[1].connection, 2u);
}

// The accepted shares of every statistics table, in order: the cells that
// read "A/R".
std::vector<std::uint64_t> accepted_in_tables(const std::string& out) {
    std::vector<std::uint64_t> found;
    std::size_t start = 0;
    while ((start = out.find('|', start)) != std::string::npos) {
        const std::size_t end = out.find('|', start + 1);
        if (end == std::string::npos)
            break;
        std::string_view cell(out.data() + start + 1, end - start - 1);
        while (!cell.empty() && cell.front() == ' ')
            cell.remove_prefix(1);
        while (!cell.empty() && cell.back() == ' ')
            cell.remove_suffix(1);
        const std::size_t slash = cell.find('/');
        const auto digits = [](std::string_view t) {
            return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
        };
        if (slash != std::string_view::npos && digits(cell.substr(0, slash)) &&
            digits(cell.substr(slash + 1)))
            found.push_back(std::stoull(std::string(cell.substr(0, slash))));
        start = end;
    }
    return found;
}

// A reconnection keeps the run's totals: the statistics table goes on
// counting the shares accepted before the connection was lost.
TEST(PoolReliability, TheStatisticsCountTheWholeRunAcrossAReconnection) {
    auto pool = start_pool(1);
    auto miner = start_miner(pool->port(), {{"ZOL_TEST_STATS_MS", "200"}});
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED", kWait, 3)) << miner->err();
    ASSERT_TRUE(test::poll_until([&] { return !accepted_in_tables(miner->out()).empty(); }, kWait));
    pool->close_connections();
    ASSERT_TRUE(pool->wait_for_connections(2, kWait)) << miner->err();
    const std::size_t before = count_of(miner->err(), "💚 SHARE ACCEPTED");
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED", kWait, before + 2)) << miner->err();
    const std::size_t tables = accepted_in_tables(miner->out()).size();
    ASSERT_TRUE(test::poll_until(
        [&] { return accepted_in_tables(miner->out()).size() > tables + 1; }, kWait));
    miner->interrupt();
    expect_stopped_last(*miner, "Received Ctrl+C, stopping miner...");
    const auto counts = accepted_in_tables(miner->out());
    EXPECT_GT(counts.back(), before) << miner->out();
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << miner->out();
}

// A reconnection keeps the hashing threads and their memory: they are
// started once for the run, wait while the pool is away, and mine the new
// connection's jobs without a share of the old connection reaching it.
TEST(PoolReliability, AReconnectionKeepsTheHashingThreads) {
    auto pool = start_pool(1);
    auto miner = start_miner(pool->port());
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED", kWait, 2)) << miner->err();
    pool->close_connections();
    ASSERT_TRUE(pool->wait_for_connections(2, kWait)) << miner->err();
    const std::size_t before = count_of(miner->err(), "💚 SHARE ACCEPTED");
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED", kWait, before + 2)) << miner->err();
    miner->interrupt();
    expect_stopped_last(*miner, "Received Ctrl+C, stopping miner...");
    const std::string err = plain(miner->err());
    EXPECT_EQ(count_of(err, "INFO Starting 1 mining threads...\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "Mining threads wait for the next connection, keeping their memory"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "INFO All mining threads stopped\n"), 1u) << err;
    EXPECT_EQ(pool->share_counts().rejected, 0u) << err;
}

TEST(PoolReliability, SigtermStopsLikeCtrlC) {
    auto pool = start_pool(1);
    auto miner = start_miner(pool->port());
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED", kWait)) << miner->err();
    miner->send_signal(SIGTERM);
    expect_stopped_last(*miner, "Received SIGTERM, stopping miner...");
    const std::string err = plain(miner->err());
    EXPECT_EQ(count_of(err, "INFO Stopping mining...\n"), 1u);
    EXPECT_THAT(err, Not(HasSubstr("Ctrl+C")));
}

TEST(PoolReliability, CtrlCEndsAConnectionAttemptAtOnce) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer holds a signal back until the thread it landed on
    // next enters the run time library, which can take the whole attempt.
    GTEST_SKIP() << "signal delivery is deferred under the thread sanitizer";
#endif
    // A listener that never accepts, with a full backlog: connection attempts
    // to it hang until their limit.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(::listen(listener, 0), 0);
    // Fill the backlog.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(100));

    auto miner = start_miner(ntohs(address.sin_port));
    ASSERT_TRUE(miner->wait_for_err("Connecting to Stratum pool at", kWait)) << miner->err();
    std::this_thread::sleep_for(milliseconds(300));
    const bool still_connecting = miner->err().find("✓ Connected") == std::string::npos;
    const auto start = std::chrono::steady_clock::now();
    miner->interrupt();
    EXPECT_EQ(miner->wait_exit(kWait), 0) << miner->err();
    // The attempt hangs on the full backlog; the stop must not wait for its limit.
    EXPECT_TRUE(still_connecting) << miner->err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2)) << miner->err();
    const std::string err = plain(miner->err());
    EXPECT_THAT(err, EndsWith("INFO Mining stopped by user\n"));
    EXPECT_THAT(err, Not(HasSubstr("timeout")));
    EXPECT_THAT(miner->out(), HasSubstr("  MINER STOPPED"));
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

// Forwards connections to a pool and can stop reading what the miner writes,
// like a pool that hangs while the connection stays open. Its receive buffer
// is small, so that the miner's writes soon have nowhere to go.
class StallingProxy {
  public:
    explicit StallingProxy(std::uint16_t target) : target_(target) {
        listener_ = test::small_window_listener(8, port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~StallingProxy() {
        done_ = true;
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& link : links_) {
            for (auto& pump : link.pumps)
                pump.join();
            ::close(link.miner);
            ::close(link.pool);
        }
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

    // Stops reading from the miner on the connections open now.
    void stall() {
        std::lock_guard lock(mutex_);
        for (auto& link : links_)
            link.stalled = true;
    }

  private:
    struct Link {
        int miner = -1;
        int pool = -1;
        std::atomic<bool> stalled{false};
        std::vector<std::thread> pumps;
    };

    void accept_loop() {
        while (!done_) {
            pollfd waiter{listener_, POLLIN, 0};
            if (::poll(&waiter, 1, 20) <= 0)
                continue;
            const int miner = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (miner < 0)
                continue;
            const int pool = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(target_);
            if (::connect(pool, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(miner);
                ::close(pool);
                continue;
            }
            std::lock_guard lock(mutex_);
            Link& link = links_.emplace_back();
            link.miner = miner;
            link.pool = pool;
            link.pumps.emplace_back([this, &link] { pump(link.miner, link.pool, &link.stalled); });
            link.pumps.emplace_back([this, &link] { pump(link.pool, link.miner, nullptr); });
        }
    }

    // Copies `from` to `to` until either side ends or the proxy stops.
    void pump(int from, int to, const std::atomic<bool>* stalled) {
        char buffer[16384];
        while (!done_) {
            if (stalled != nullptr && stalled->load()) {
                std::this_thread::sleep_for(milliseconds(20));
                continue;
            }
            pollfd waiter{from, POLLIN, 0};
            if (::poll(&waiter, 1, 20) <= 0)
                continue;
            const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t n =
                    ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                if (n <= 0) {
                    ::shutdown(from, SHUT_RDWR);
                    return;
                }
                sent += n;
            }
        }
        ::shutdown(to, SHUT_RDWR);
        ::shutdown(from, SHUT_RDWR);
    }

    std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<Link> links_;
};

TEST(PoolReliability, APoolThatStopsReadingIsLeftWithinTheWriteLimit) {
    // Hashes are not recomputed, so that replies come at once; the long
    // worker id makes every share large enough to fill the buffers quickly.
    auto pool = start_pool(1, false);
    StallingProxy proxy(pool->port());
    auto miner = start_miner(proxy.port(), {{"ZOL_TEST_WRITE_TIMEOUT_MS", "1000"},
                                            {"ZOL_TEST_REPLY_TIMEOUT_MS", "200"},
                                            {"ZOL_WORKER_ID", std::string(100'000, 'w')}});
    // The pool hangs right after the login, before any share: the first
    // shares fill the buffers.
    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait)) << miner->err().substr(0, 4000);
    proxy.stall();
    const auto stalled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(miner->wait_for_err(
        "WARN Stratum pool stopped reading: write timed out after 1 seconds; connection "
        "considered lost",
        kWait));
    EXPECT_LT(std::chrono::steady_clock::now() - stalled_at, seconds(20));
    // Mining goes on over a new connection.
    ASSERT_TRUE(miner->wait_for_err("RECEIVED INITIAL JOB", kWait, 2));
    ASSERT_TRUE(miner->wait_for_err("💚 SHARE ACCEPTED", kWait));
    EXPECT_GE(pool->share_counts().accepted, 1u);
    EXPECT_THAT(plain(miner->err()), HasSubstr("ERROR Mining error: Connection to pool lost\n"));
    miner->interrupt();
    EXPECT_EQ(miner->wait_exit(kWait), 0);
}

}  // namespace
}  // namespace zol
