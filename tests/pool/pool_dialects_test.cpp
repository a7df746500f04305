// The real zol-miner against test pools of either dialect, in NiceHash mode
// and over TLS: the pool verifies every share it is sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/miner_process.hpp"
#include "support/poll_until.hpp"
#include "support/tls_certificate.hpp"
#include "testpool/test_pool.hpp"
#include "utils/hex.hpp"

namespace zol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::MinerProcess;
using testing::HasSubstr;
using testing::Not;

constexpr milliseconds kWait = seconds(60);

std::unique_ptr<MinerProcess> start_miner(std::uint16_t port,
                                          const std::vector<std::string>& args = {},
                                          const std::string& scheme = "stratum+tcp://") {
    return test::start_pool_miner(port,
                                  {{"NO_COLOR", "1"},
                                   {"ZOL_TEST_KEEPALIVE_MS", "300"},
                                   {"ZOL_TEST_RECONNECT_DELAY_MS", "20"}},
                                  args, scheme);
}

std::unique_ptr<testpool::TestPool> start_pool(testpool::TestPoolOptions options) {
    options.job_period = milliseconds(0);
    options.log_activity = false;
    options.share_diff = 5;
    auto pool = std::make_unique<testpool::TestPool>(options);
    auto started = pool->start();
    EXPECT_TRUE(started.ok()) << started.error().message;
    return pool;
}

std::vector<nlohmann::json> requests_of(const testpool::TestPool& pool, const std::string& method) {
    std::vector<nlohmann::json> found;
    for (const auto& r : pool.requests()) {
        if (r.message.is_object() && r.message.value("method", "") == method)
            found.push_back(r.message);
    }
    return found;
}

bool accepted_at_least(const testpool::TestPool& pool, std::uint64_t n) {
    return test::poll_until([&] { return pool.share_counts().accepted >= n; }, kWait);
}

void stop_cleanly(MinerProcess& miner) {
    miner.interrupt();
    EXPECT_EQ(miner.wait_exit(kWait), 0) << miner.err();
}

// With the default (automatic) dialect the miner mines with a pool of either
// dialect: a zolnet pool keeps its one connection; a standard pool refuses
// the zolnet login once and then gets the standard one, its session id on
// every share, "keepalived" and shares of a later cn/r job.
TEST(PoolDialects, TheAutomaticDialectMinesWithEitherPool) {
    const struct {
        PoolDialect pool;
        std::size_t connections;
        std::string chosen;
        std::string keepalive;
    } cases[] = {
        {PoolDialect::Zolnet, 1, "Pool dialect: zolnet (the pool accepted the zolnet login)",
         "keepalive"},
        {PoolDialect::Cryptonote, 2, "Pool dialect: cryptonote (the pool answered the zolnet login",
         "keepalived"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(dialect_name(c.pool)));
        testpool::TestPoolOptions options;
        options.dialect = c.pool;
        auto pool = start_pool(options);
        auto miner = start_miner(pool->port());
        ASSERT_TRUE(accepted_at_least(*pool, 2)) << miner->err();
        const std::string second = pool->push_job()["job_id"];
        ASSERT_TRUE(test::poll_until(
            [&] {
                for (const auto& submit : requests_of(*pool, "submit")) {
                    const auto& params = submit["params"];
                    if ((params.is_object() ? params["job_id"] : params[1]) == second)
                        return true;
                }
                return false;
            },
            kWait))
            << miner->err();
        ASSERT_TRUE(
            test::poll_until([&] { return !requests_of(*pool, c.keepalive).empty(); }, kWait));
        stop_cleanly(*miner);
        EXPECT_EQ(pool->share_counts().rejected, 0u) << miner->err();
        EXPECT_EQ(pool->connection_count(), c.connections);
        EXPECT_THAT(miner->err(), HasSubstr(c.chosen));
        EXPECT_THAT(miner->err(), Not(HasSubstr("Reconnecting")));
        const auto logins = requests_of(*pool, "login");
        ASSERT_EQ(logins.size(), c.connections);
        EXPECT_TRUE(logins.front()["params"].is_array()) << "the first login is the zolnet one";
        if (c.pool == PoolDialect::Cryptonote) {
            EXPECT_EQ(logins.back()["params"]["pass"], "x");
            for (const auto& submit : requests_of(*pool, "submit"))
                EXPECT_EQ(submit["params"]["id"], "session-2");
        }
    }
}

// Behind a NiceHash-mode pool every submitted nonce keeps the job's byte 42
// (the pool refuses any other): announced by a standard pool, or asked for
// with --nicehash against a zolnet one.
TEST(PoolDialects, NiceHashModeKeepsThePoolsNonceByte) {
    const struct {
        PoolDialect pool;
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {PoolDialect::Cryptonote, {}, "announced by the pool"},
        {PoolDialect::Zolnet, {"--nicehash"}, "--nicehash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(dialect_name(c.pool)));
        testpool::TestPoolOptions options;
        options.dialect = c.pool;
        options.nicehash = true;
        auto pool = start_pool(options);
        auto miner = start_miner(pool->port(), c.args);
        ASSERT_TRUE(accepted_at_least(*pool, 3)) << miner->err();
        stop_cleanly(*miner);
        EXPECT_EQ(pool->share_counts().rejected, 0u) << miner->err();
        EXPECT_THAT(miner->err(), HasSubstr("NiceHash nonce mode (" + c.why + ")"));
        const auto submits = requests_of(*pool, "submit");
        ASSERT_FALSE(submits.empty());
        for (const auto& submit : submits) {
            const auto& params = submit["params"];
            // Standard: blob bytes 39-42 in order; zolnet: the value, top byte first.
            const std::string nonce = params.is_object() ? params["nonce"] : params[2];
            EXPECT_EQ(params.is_object() ? nonce.substr(6, 2) : nonce.substr(0, 2), "a7") << nonce;
        }
    }
}

class PoolTls : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zol-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        certificate_ = test::make_self_signed_certificate(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string directory_;
    test::SelfSignedCertificate certificate_;
};

// A self-signed certificate is refused without a pin (a configuration error:
// status 1, no retry), accepted with the right pin in either notation, and
// refused with another pin, both fingerprints named.
TEST_F(PoolTls, ASelfSignedCertificateNeedsTheRightPin) {
    testpool::TestPoolOptions options;
    options.dialect = PoolDialect::Cryptonote;
    options.tls_cert = certificate_.cert_path;
    options.tls_key = certificate_.key_path;
    auto pool = start_pool(options);
    std::string colons;
    for (std::size_t i = 0; i < 64; i += 2)
        colons.append(i ? ":" : "").append(certificate_.sha256_hex, i, 2);
    const std::string other = std::string(64, 'e');
    const struct {
        std::vector<std::string> args;
        std::string scheme;
        std::string refusal;  // empty: mines
    } cases[] = {
        {{}, "stratum+ssl://", "TLS certificate of 127.0.0.1 failed verification: self-signed"},
        {{"--tls-fingerprint", colons}, "stratum+tls://", ""},
        {{"--tls-fingerprint", other},
         "stratum+ssl://",
         "does not match --tls-fingerprint: the pool's certificate is " + certificate_.sha256_hex +
             ", the pin is " + other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme + (c.args.empty() ? "" : " " + c.args[1]));
        auto miner = start_miner(pool->port(), c.args, c.scheme);
        if (!c.refusal.empty()) {
            EXPECT_EQ(miner->wait_exit(kWait), 1);
            EXPECT_THAT(miner->err(), HasSubstr(c.refusal));
            EXPECT_THAT(miner->err(), Not(HasSubstr("Reconnecting")));
            continue;
        }
        ASSERT_TRUE(accepted_at_least(*pool, 2)) << miner->err();
        stop_cleanly(*miner);
        EXPECT_EQ(pool->share_counts().rejected, 0u);
        EXPECT_THAT(miner->err(), HasSubstr("🔒 TLS connection: TLSv1.3 | certificate SHA-256: " +
                                            certificate_.sha256_hex + " (pinned)"));
    }
}

// A pin that is not 64 hex digits is refused before anything connects.
TEST_F(PoolTls, AMalformedPinIsAConfigurationError) {
    auto miner = start_miner(1, {"--tls-fingerprint", "ab:cd"}, "stratum+ssl://");
    EXPECT_EQ(miner->wait_exit(kWait), 1);
    EXPECT_THAT(miner->err(),
                HasSubstr("--tls-fingerprint must be 64 hex digits (colons allowed), found 4"));
    EXPECT_THAT(miner->err(), Not(HasSubstr("Connecting")));
}

}  // namespace
}  // namespace zol
