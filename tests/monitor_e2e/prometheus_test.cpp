// A real Prometheus scrapes the real miner while it mines against the test
// pool; the miner's own endpoint is checked against the run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <thread>

#include "rig.hpp"
#include "support/poll_until.hpp"

namespace zol::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

// Must match the token given to the miner and the credentials in the Prometheus configuration.
const httplib::Headers kToken{{"Authorization", "Bearer s3cret"}};

// Prometheus on `port` with its own storage, scraping the miner every second.
std::unique_ptr<ChildProcess> start_prometheus(const TempFolder& folder, std::uint16_t port,
                                               std::uint16_t miner_port) {
    const auto config = folder.path() / "prometheus.yml";
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before Prometheus starts and reads it.
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "scrape_configs:\n"
                             "  - job_name: zol\n"
                             "    authorization:\n"
                             "      type: Bearer\n"
                             "      credentials: s3cret\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << miner_port << "']\n";
    // The storage lives in `folder`, so the caller must keep the folder for longer than the
    // process.
    return std::make_unique<ChildProcess>(
        ChildOptions{"/usr/bin/prometheus",
                     {"--config.file=" + config.string(),
                      "--storage.tsdb.path=" + (folder.path() / "data").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
                     inherited_environment({"ZOL_"}, {})});
}

// The value of an instant query that returns one series, or nothing.
std::optional<double> query(std::uint16_t port, const std::string& promql) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5);
    // Passing the expression as Params lets the library percent-encode it; PromQL selectors hold
    // braces, quotes and equals signs.
    auto reply = client.Get("/api/v1/query", httplib::Params{{"query", promql}}, {});
    if (!reply || reply->status != 200)
        return std::nullopt;
    // With exceptions off, a body that is not JSON gives a discarded value instead of a throw.
    const json doc = json::parse(reply->body, nullptr, false);
    // Before the first scrape the result list is empty, so callers get nothing and can poll again.
    if (doc.is_discarded() || doc["data"]["result"].size() != 1)
        return std::nullopt;
    // The API gives a sample as a pair of timestamp and value, with the value as a string: hence
    // index 1 and the conversion.
    return std::stod(doc["data"]["result"][0]["value"][1].get<std::string>());
}

json summary(std::uint16_t port) {
    // A failed request leaves an empty body, which parses to a discarded value, so callers check
    // is_discarded() before they read fields.
    return json::parse(http_get(port, "/api/summary", kToken).body, nullptr, false);
}

TEST(Prometheus, ScrapesTheMinerWhileItMines) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/prometheus"))
        << "Prometheus is missing (Debian package prometheus)";
    auto pool = start_pool(20);
    const std::uint16_t http_port = free_port();
    auto miner = start_miner(pool->port(),
                             {"--http-port", std::to_string(http_port), "--http-token", "s3cret"},
                             {{"ZOL_TEST_STATS_MS", "1000"}});
    ASSERT_TRUE(miner->wait_for_err("SHARE ACCEPTED", kWait)) << miner->err();

    // The token guards the endpoint; bad requests are refused without
    // harming the run; with the token the scrape passes promtool.
    EXPECT_EQ(http_get(http_port, "/metrics").status, 401);
    // The token is right here, so only the 64 KiB header can cause the refusal. Any status but 200
    // will do, including the -1 that http_get returns when no reply comes.
    EXPECT_NE(http_get(http_port, "/metrics", {{"Authorization", "Bearer s3cret"},
                                               {"X-Long", std::string(64 * 1024, 'a')}})
                  .status,
              200);
    // Sent with the token, so that the answer is about the path and not about access.
    EXPECT_EQ(http_get(http_port, "/missing", kToken).status, 404);
    const Fetched scrape = http_get(http_port, "/metrics", kToken);
    ASSERT_EQ(scrape.status, 200);
    TempFolder folder("prometheus");
    std::ofstream(folder.path() / "scrape.txt") << scrape.body;
    // run_shell also captures stderr, so the empty output expected below means promtool had no
    // complaint, not even a warning with status 0.
    const Ran lint =
        run_shell("promtool check metrics < " + (folder.path() / "scrape.txt").string());
    EXPECT_EQ(lint.status, 0) << lint.output;
    EXPECT_EQ(lint.output, "");

    const std::uint16_t prometheus_port = free_port();
    auto prometheus = start_prometheus(folder, prometheus_port, http_port);
    ASSERT_TRUE(poll_until(
        [&] {
            // Empty until Prometheus has scraped the miner once, and the rate may still be 0 then;
            // both cases poll again.
            const auto rate =
                query(prometheus_port, "zol_hashrate_hashes_per_second{window=\"10s\"}");
            return rate && *rate > 0;
        },
        kWait, 200ms))
        << prometheus->err() << miner->err();

    // No more shares: a job too hard to solve, then the same count everywhere.
    pool->set_share_diff(1'000'000'000'000ULL);
    // Pushed after the difficulty was raised, so that the miner leaves the easy job for a hard
    // one. The job is kept to compare its height with the summary.
    const json frozen_job = pool->push_job();
    // Gives shares already on their way time to be answered and logged; counting at once could
    // miss them and make the later comparisons fail.
    std::this_thread::sleep_for(2s);
    // The reference for the rest of the test: the pool, Prometheus and the summary must all agree
    // with this count.
    const std::size_t logged = count_of(miner->err(), "SHARE ACCEPTED");
    EXPECT_EQ(pool->share_counts().accepted, logged);
    // Lives outside the lambda so that a failure can print the last value seen, or -1 if there was
    // none.
    std::optional<double> scraped;
    EXPECT_TRUE(poll_until(
        [&] {
            scraped = query(prometheus_port, "zol_shares_total{result=\"accepted\"}");
            return scraped && *scraped == static_cast<double>(logged);
        },
        15s, 200ms))
        << "Prometheus has " << scraped.value_or(-1) << ", the miner logged " << logged;
    // Prometheus sets `up` itself, to 1 when its last scrape of the target worked. An empty result
    // also fails here, as an empty optional never equals a number.
    EXPECT_EQ(query(prometheus_port, "up"), 1.0);

    // The summary tells the same story.
    json s = summary(http_port);
    ASSERT_FALSE(s.is_discarded());
    EXPECT_EQ(s["mode"], "pool");
    EXPECT_EQ(s["pool"]["connected"], true);
    EXPECT_EQ(s["pool"]["url"], "stratum+tcp://127.0.0.1:" + std::to_string(pool->port()));
    EXPECT_EQ(s["shares"]["accepted"], logged);
    EXPECT_EQ(s["shares"]["latency"]["count"], logged);
    EXPECT_EQ(s["job"]["height"], frozen_job["height"]);
    EXPECT_EQ(s["job"]["algorithm"], "cryptonight/r");
    // This and the single thread below follow from the `-i 1` and `-t 1` that start_miner passes.
    EXPECT_EQ(s["intensity"], 1);
    ASSERT_EQ(s["threads"].size(), 1u);
    EXPECT_GT(s["hashrate"]["10s"].get<double>(), 0);
    EXPECT_GT(s["hashes"].get<std::uint64_t>(), 0u);

    // A reconnection keeps the totals and the windows.
    const auto hashes_before = s["hashes"].get<std::uint64_t>();
    pool->close_connections();
    ASSERT_TRUE(poll_until(
        [&] {
            // Assigns the outer `s`, so the checks after the poll read the very summary that met
            // the condition. Asking for the reconnection count and the connected flag together
            // skips the moment between the two pools' connections.
            s = summary(http_port);
            return !s.is_discarded() && s["pool"]["reconnections"] == 1 &&
                   s["pool"]["connected"] == true;
        },
        kWait, 100ms))
        << miner->err();
    // Hashing goes on, so the hash count may grow but must not restart, while the accepted count
    // stays put because the difficulty is still out of reach.
    EXPECT_GE(s["hashes"].get<std::uint64_t>(), hashes_before);
    EXPECT_EQ(s["shares"]["accepted"], logged);
    EXPECT_TRUE(poll_until(
        [&] { return query(prometheus_port, "zol_pool_reconnections_total") == 1.0; }, 15s, 200ms));

    miner->interrupt();
    EXPECT_EQ(miner->wait_exit(kWait), 0) << miner->err();
}

}  // namespace
}  // namespace zol::test
