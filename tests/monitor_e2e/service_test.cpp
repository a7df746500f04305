// Running under a service manager: start errors, the log file reopened on
// SIGHUP, and sd_notify messages on a socket the test listens on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <set>
#include <sstream>

#include "rig.hpp"
#include "support/poll_until.hpp"

namespace zol::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// A file that does not exist reads as an empty string, so tests can poll for a log before the
// miner has created it.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ServiceStart, SettingsThatCannotWorkEndWithStatusOne) {
    // A port some other program listens on.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname below tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket keeps listening until after the loop, so the port stays taken for every case.
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof addr;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &size);
    const std::string taken_port = std::to_string(ntohs(addr.sin_port));
    // A port that can be served, so the cases using it fail for their host or token and not for
    // the port.
    const std::string port = std::to_string(free_port());

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The text for the taken port ends in a colon and a space because the system's own reason
    // follows, which the test leaves open.
    const std::vector<Case> cases = {
        {{"--http-port", port, "--http-host", "0.0.0.0"},
         "Refusing to serve HTTP on 0.0.0.0 without a token"},
        {{"--http-port", port, "--http-host", "192.0.2.1", "--http-token", "two words"},
         "HTTP token must be printable ASCII without spaces"},
        {{"--http-port", taken_port}, "Cannot serve HTTP on 127.0.0.1:" + taken_port + ": "},
        {{"--http-port", "70000"}, "HTTP port must be between 0 and 65535"},
        {{"--log-file", "/nonexistent-folder/miner.log"},
         "Cannot open log file /nonexistent-folder/miner.log: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Nothing listens at the pool's port: these fail before connecting.
        auto miner = start_miner(free_port(), c.args);
        EXPECT_EQ(miner->wait_exit(20s), 1);
        EXPECT_THAT(miner->err(), HasSubstr("Error: \"" + c.error));
        EXPECT_THAT(miner->err(), testing::Not(HasSubstr("Connecting to Stratum pool")));
    }
    ::close(taken);
}

TEST(ServiceLogFile, ReopenedOnSighupWithoutColours) {
    auto pool = start_pool(20);
    TempFolder folder("logfile");
    const auto log = folder.path() / "miner.log";
    const auto rotated = folder.path() / "miner.log.1";
    // Colours forced on the console; the file never has them.
    auto miner = start_miner(pool->port(), {"--log-file", log.string()}, {{"CLICOLOR_FORCE", "1"}});
    ASSERT_TRUE(poll_until(
        [&] { return read_file(log).find("SHARE ACCEPTED") != std::string::npos; }, kWait))
        << miner->err();
    EXPECT_THAT(read_file(log), HasSubstr("INFO Configuration:"));

    // A rename does not affect a file already open: the miner goes on writing to what is now
    // miner.log.1 until the signal makes it open miner.log anew.
    std::filesystem::rename(log, rotated);
    miner->send_signal(SIGHUP);
    // The old name is gone after the rename, so a share found under it must have been logged after
    // the reopening.
    ASSERT_TRUE(poll_until(
        [&] { return read_file(log).find("SHARE ACCEPTED") != std::string::npos; }, kWait))
        << miner->err();
    // The message is logged before the switch, so it belongs in the old file and must be missing
    // from the new one.
    EXPECT_THAT(read_file(rotated), HasSubstr("Received SIGHUP, reopening the log file"));
    EXPECT_THAT(read_file(log), testing::Not(HasSubstr("Received SIGHUP")));
    // The escape character starts every terminal colour code, so its absence shows that the file
    // has none.
    for (const auto& path : {log, rotated})
        EXPECT_EQ(read_file(path).find('\x1b'), std::string::npos) << path;
    EXPECT_THAT(miner->err(), HasSubstr("\x1b[")) << "the console keeps its colours";

    miner->interrupt();
    EXPECT_EQ(miner->wait_exit(kWait), 0) << miner->err();
    EXPECT_THAT(read_file(log), HasSubstr("Received Ctrl+C"));
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
  public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds, so the zeroed last byte still ends
        // the path.
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // 100,000 microseconds: recv gives up after 100 ms, which lets the loops below check their
        // own conditions.
        timeval limit{0, 100'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // Only closes the descriptor; the socket's file is removed with the folder it lies in, which
    // must therefore outlive this object.
    ~NotifySocket() { ::close(fd_); }

    // Receives for up to 100 ms; every line of every message.
    void receive() {
        char buffer[4096];
        // On a datagram socket one call takes one whole message, so a caller that wants more must
        // call again.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // A timeout is not an error here: it just adds no lines.
        if (n <= 0)
            return;
        // One message may carry several assignments, one per line; they are stored separately so
        // that has() and count() can match each from its start.
        std::istringstream lines(std::string(buffer, static_cast<std::size_t>(n)));
        for (std::string line; std::getline(lines, line);)
            messages.push_back(line);
    }
    bool has(const std::string& prefix) const {
        for (const auto& m : messages) {
            // rfind with position 0 can match only at the start of the line, so this is a prefix
            // test.
            if (m.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& m : messages)
            n += m.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // Never cleared: once has() is true it stays true, and count() covers everything received
    // since the start.
    std::vector<std::string> messages;

  private:
    std::string path_;
    int fd_ = -1;
};

TEST(ServiceNotify, ReadyOnlyOnceMiningThenStatusWatchdogAndStopping) {
    TempFolder folder("notify");
    // Bound before the miner starts, so that even its first message finds a receiver.
    NotifySocket manager(folder.path() / "notify.sock");
    const std::uint16_t pool_port = free_port();
    auto miner = start_miner(pool_port, {},
                             {{"NOTIFY_SOCKET", (folder.path() / "notify.sock").string()},
                              {"WATCHDOG_USEC", "400000"},
                              {"ZOL_TEST_STATS_MS", "300"}});
    // No pool yet: pinged, but not ready.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    // Each receive() blocks for up to 100 ms, so this loop does not spin. At one ping every 200 ms
    // about seven fit into 1.5 s; asking for three leaves room for a slow machine.
    while (std::chrono::steady_clock::now() < until)
        manager.receive();
    EXPECT_FALSE(manager.has("READY=1"));
    EXPECT_GE(manager.count("WATCHDOG=1"), 3u) << "every 200 ms, half the manager's period";

    testpool::TestPoolOptions options;
    // The port the miner has been trying all along, so it can connect without a restart.
    options.port = pool_port;
    options.share_diff = 20;
    options.job_period = 0ms;
    options.log_activity = false;
    testpool::TestPool pool(options);
    ASSERT_TRUE(pool.start().ok());
    EXPECT_TRUE(poll_until(
        [&] {
            // Waits by itself, hence the poll interval of 0 ms.
            manager.receive();
            return manager.has("READY=1") && manager.has("STATUS=Hashrate 10s/60s/15m: ");
        },
        kWait, 0ms))
        << miner->err();
    EXPECT_THAT(miner->err(), HasSubstr("Starting 1 mining threads"));
    EXPECT_EQ(manager.count("READY=1"), 1u);

    miner->interrupt();
    EXPECT_EQ(miner->wait_exit(kWait), 0) << miner->err();
    // Messages sent before the exit still wait in the socket, so they can be read now; ten tries
    // of up to 100 ms bound the wait to about a second.
    for (int i = 0; i < 10 && !manager.has("STOPPING=1"); ++i)
        manager.receive();
    EXPECT_TRUE(manager.has("STOPPING=1"));
}

}  // namespace
}  // namespace zol::test
