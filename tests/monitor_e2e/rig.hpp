#pragma once
// What the monitoring end-to-end tests share: the test pool, the real miner
// with its HTTP endpoint, free loopback ports, temporary folders and a plain
// HTTP GET.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_wallet.hpp"
#include "testpool/test_pool.hpp"

namespace zol::test {

inline const std::string& kWallet = kTestWallet;
// Generous: hashing is slow in the sanitizer builds and on a busy machine.
inline constexpr std::chrono::milliseconds kWait{60'000};

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A fresh folder under the test's temporary directory, removed at the end.
class TempFolder {
  public:
    explicit TempFolder(const std::string& name) {
        std::random_device random;
        path_ = std::filesystem::path(testing::TempDir()) /
                (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::unique_ptr<testpool::TestPool> start_pool(std::uint64_t share_diff) {
    testpool::TestPoolOptions options;
    options.share_diff = share_diff;
    options.job_period = std::chrono::milliseconds(0);
    options.log_activity = false;
    auto pool = std::make_unique<testpool::TestPool>(options);
    auto started = pool->start();
    EXPECT_TRUE(started.ok()) << started.error().message;
    return pool;
}

// zol-miner, one thread of one hash, at the pool on `pool_port`, with `args`
// added and `env` on top of the test's environment (without its ZOL_ ones).
inline std::unique_ptr<ChildProcess> start_miner(std::uint16_t pool_port,
                                                 const std::vector<std::string>& args,
                                                 std::map<std::string, std::string> env = {}) {
    std::vector<std::string> all{"-u", "stratum+tcp://127.0.0.1:" + std::to_string(pool_port),
                                 "-w", kWallet,
                                 "-t", "1",
                                 "-i", "1"};
    all.insert(all.end(), args.begin(), args.end());
    env.emplace("NO_COLOR", "1");
    env.emplace("ZOL_TEST_RECONNECT_DELAY_MS", "20");
    return std::make_unique<ChildProcess>(
        ChildOptions{ZOL_BIN_DIR "/zol-miner", all, inherited_environment({"ZOL_"}, env)});
}

struct Fetched {
    int status = -1;
    std::string body;
};

inline Fetched http_get(std::uint16_t port, const std::string& path,
                        const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    auto reply = client.Get(path.c_str(), headers);
    if (!reply)
        return {};
    return {reply->status, reply->body};
}

// Runs `command` through the shell; its exit status and what it printed.
struct Ran {
    int status = -1;
    std::string output;
};
Ran run_shell(const std::string& command);

}  // namespace zol::test
