// What pool mode does with a result: submit it under the id of the job that
// was hashed, log and count the pool's verdict.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool/share_sink.hpp"
#include "support/log_capture.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

using testing::HasSubstr;

struct Submitted {
    std::string job_id;
    std::uint32_t nonce;
    std::string hash_hex;
};

// The blob is 152 hex digits, or 76 bytes, and its first two digits are the major version written
// in decimal. That equals the hex byte for 0 to 9 only; the default gives "07".
StratumJob stratum_job(std::string id, std::uint64_t height, std::uint8_t major = 7) {
    StratumJob job;
    job.job_id = std::move(id);
    job.height = height;
    job.share_diff = 1;
    job.blob = std::string(2, '0') + std::string(150, '1');
    job.blob[1] = static_cast<char>('0' + major % 10);
    job.blob[0] = static_cast<char>('0' + major / 10);
    job.network_difficulty = 9;
    return job;
}

// The hashes differ only in their last byte, so the hex text that reaches the callback can be
// matched to the call it came from.
Hash hash_with(std::uint8_t top) {
    Hash h{};
    h[0] = 0xab;
    h[31] = top;
    return h;
}

// Member order matters: the sink is built from the slot, stats and telemetry above it, and its
// callback writes to the two vectors through this, so it is declared last and destroyed first.
struct ShareSinkTest : testing::Test {
    std::shared_ptr<const MiningJob> make(const StratumJob& j) {
        return std::make_shared<const MiningJob>(job_from_stratum(j).value());
    }
    std::shared_ptr<JobSlot> slot = std::make_shared<JobSlot>(make(stratum_job("j1", 500)));
    std::shared_ptr<SharedStats> stats = std::make_shared<SharedStats>();
    std::shared_ptr<monitor::Telemetry> telemetry =
        std::make_shared<monitor::Telemetry>(monitor::RunFacts{"pool", 1, "t"});
    std::vector<Submitted> submitted;
    // Taken from the front, one for each share that reaches the callback below. Calling front() on
    // an empty vector is undefined, so a test queues as many verdicts as it expects submissions.
    std::vector<Result<void>> verdicts;
    ShareSink sink{slot,
                   [this](std::string_view id, std::uint32_t nonce, std::string_view hex) {
                       submitted.push_back({std::string(id), nonce, std::string(hex)});
                       auto v = verdicts.front();
                       verdicts.erase(verdicts.begin());
                       return v;
                   },
                   stats, telemetry};
};

TEST_F(ShareSinkTest, SubmitsUnderTheHashedJobsIdAndCountsVerdicts) {
    test::LogCapture logs(log::pool());
    // Holding the shared pointer keeps j1 alive after the slot has moved on to j2, as a hashing
    // thread would.
    auto j1 = slot->current();
    // A newer job of the same height arrives while j1's shares are out: they
    // still belong to j1.
    slot->publish(make(stratum_job("j2", 500)));
    verdicts = {
        Result<void>{},
        Result<void>{make_error("Share rejected: String(\"Low difficulty\")", ErrorKind::Protocol)},
        Result<void>{},
        Result<void>{make_error("Share rejected: String(\"Stale share\")", ErrorKind::Protocol)},
        Result<void>{make_error("Connection to pool lost", ErrorKind::Transport)},
    };
    // The fields are job, nonce, hash and thread. The nonce is the largest 32-bit value and the
    // thread is one less, so swapping the two would show in the log.
    sink.found({j1, 4294967295u, hash_with(1), 4294967294u});
    sink.found({j1, 2, hash_with(2), 3});
    sink.found({slot->current(), 6, hash_with(3), 3});
    sink.found({slot->current(), 7, hash_with(4), 3});
    sink.found({slot->current(), 8, hash_with(5), 3});

    ASSERT_EQ(submitted.size(), 5u);
    EXPECT_EQ(submitted[0].job_id, "j1");
    EXPECT_EQ(submitted[1].job_id, "j1");
    EXPECT_EQ(submitted[2].job_id, "j2");
    EXPECT_EQ(submitted[0].nonce, 4294967295u);
    EXPECT_EQ(submitted[0].hash_hex, hash_to_hex(hash_with(1)));

    const MiningStats s = stats->snapshot();
    EXPECT_EQ(s.shares_found, 5u);
    EXPECT_EQ(s.accepted_shares, 2u);
    // These totals know only two outcomes, so the low share, the stale one and the lost connection
    // all count as rejected: 2 + 3 = 5.
    EXPECT_EQ(s.rejected_shares, 3u);

    // The process's record tells stale rejections apart, and times only the
    // shares the pool answered.
    const monitor::Snapshot record = telemetry->snapshot();
    EXPECT_EQ(record.accepted, 2u);
    // The low share and the lost connection; the stale share is counted apart, so 2 + 2 + 1 = 5.
    EXPECT_EQ(record.rejected, 2u);
    EXPECT_EQ(record.stale, 1u);
    // Five shares less the one that failed with a transport error.
    EXPECT_EQ(record.latency.count(), 4u);

    const std::string text = logs.text();
    EXPECT_THAT(text, HasSubstr("I 💚 SHARE ACCEPTED | Thread: 4294967294 | Difficulty: "));
    // The latency differs from run to run, hence a pattern; the bars are escaped because they
    // would otherwise mean alternation.
    EXPECT_THAT(text, testing::ContainsRegex("\\| Nonce: 4294967295 \\| Hash: " +
                                             submitted[0].hash_hex + " \\| Latency: [0-9]+ ms\n"));
    EXPECT_THAT(text, HasSubstr("E ❌ SHARE REJECTED | Thread: 3 | Difficulty: "));
    EXPECT_THAT(text, testing::ContainsRegex(
                          "\\| Nonce: 2 \\| Hash: " + submitted[1].hash_hex +
                          " \\| Error: Share rejected: String\\(\"Low difficulty\"\\) \\| "
                          "Latency: [0-9]+ ms\n"));
}

TEST_F(ShareSinkTest, SkipsAShareOfAnOlderHeight) {
    test::LogCapture logs(log::pool());
    // The skip is logged at debug level. The logger is shared by the whole process, so its level
    // is put back after the call.
    const auto level = log::pool().level();
    log::pool().set_level(spdlog::level::debug);
    auto old = slot->current();
    slot->publish(make(stratum_job("j9", 501)));
    // No verdict is queued, so the share has to be dropped before the callback is reached.
    sink.found({old, 5, hash_with(1), 2});
    log::pool().set_level(level);
    EXPECT_TRUE(submitted.empty());
    // A skipped share does not count as found either.
    EXPECT_EQ(stats->snapshot().shares_found, 0u);
    EXPECT_THAT(logs.text(),
                HasSubstr("D Thread 2: Skipping share - job changed (height 500 -> 501)"));
}

// One sink serves the connections of a run: a share goes to the connection
// its job came from, and one whose connection has ended is dropped, never
// sent to the next pool under a job id that pool never gave.
TEST_F(ShareSinkTest, AShareGoesOnlyToTheConnectionOfItsJob) {
    test::LogCapture logs(log::pool());
    const auto level = log::pool().level();
    log::pool().set_level(spdlog::level::debug);
    // The origin is set before the job becomes const; it is matched against the number given to
    // attach. All these jobs have height 500, so the check on height lets them through and the
    // origin alone decides.
    const auto job_of = [&](std::string id, std::uint64_t origin) {
        MiningJob job = job_from_stratum(stratum_job(std::move(id), 500)).value();
        job.origin = origin;
        return std::make_shared<const MiningJob>(std::move(job));
    };
    std::vector<std::string> second;
    const auto first_job = job_of("a1", 1);
    slot->publish(first_job);
    // Takes the place of the callback given to the constructor, so the queue of verdicts is not
    // used in this test.
    sink.attach(1, [this](std::string_view id, std::uint32_t nonce, std::string_view hex) {
        submitted.push_back({std::string(id), nonce, std::string(hex)});
        return Result<void>{};
    });
    sink.found({first_job, 1, hash_with(1), 0});
    sink.detach();  // the connection is lost
    // The slot still holds this very job, yet the share is dropped because no connection is
    // attached.
    sink.found({first_job, 2, hash_with(1), 0});
    const auto next_job = job_of("b1", 2);
    slot->publish(next_job);
    sink.attach(2, [&](std::string_view id, std::uint32_t, std::string_view) {
        second.emplace_back(id);
        return Result<void>{};
    });
    // A connection is attached again, but its number is 2 and the job's origin is 1.
    sink.found({first_job, 3, hash_with(1), 0});  // hashed before the loss
    sink.found({next_job, 4, hash_with(1), 0});
    // Put back before the ASSERT below, which can leave the test early.
    log::pool().set_level(level);
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0].job_id, "a1");
    EXPECT_EQ(second, std::vector<std::string>{"b1"});
    // Nonce 1 on the first connection and nonce 4 on the second.
    EXPECT_EQ(stats->snapshot().accepted_shares, 2u);
    const std::string text = logs.text();
    const std::string skipped = "Skipping share - the connection of job a1 has ended";
    std::size_t skips = 0;
    // Each search starts one past the last match. The two lines come from nonces 2 and 3.
    for (auto at = text.find(skipped); at != std::string::npos; at = text.find(skipped, at + 1))
        ++skips;
    EXPECT_EQ(skips, 2u) << text;
}

TEST(StratumJobToMiningJob, DecodesOrRefuses) {
    struct Case {
        std::string blob;
        std::string error;  // empty: accepted
    };
    // Two digits make a byte: 86 digits are the 43 bytes needed, and 84 are one byte short.
    const Case cases[] = {
        {std::string(86, '0'), ""},
        {"", "Empty block blob"},
        {"abc", "Failed to decode block blob: Odd number of digits"},
        {std::string(84, '0'), "Block blob too short: 42 bytes, need at least 43"},
    };
    for (const auto& c : cases) {
        StratumJob j = stratum_job("x", 7);
        j.blob = c.blob;
        // This is not hex, so the accepted row passes only because its blob of zeros has major
        // version 0.
        j.seed_hash = "not looked at below major version 12";
        auto made = job_from_stratum(j);
        if (c.error.empty()) {
            ASSERT_TRUE(made.ok()) << made.error().message;
            EXPECT_EQ(made->identity, "x");
            EXPECT_EQ(made->network_difficulty, 9u);
        } else {
            ASSERT_FALSE(made.ok()) << c.blob;
            EXPECT_EQ(made.error().message, c.error);
        }
    }
}

// RandomX jobs (major version 12 and above) need a seed hash of 64 hex
// digits; other jobs carry none, whatever the pool sent.
TEST(StratumJobToMiningJob, SeedHashOfRandomXJobs) {
    // 4 + 60 digits make the 64 that stand for 32 bytes. The row with "00FF" expects this same
    // lower-case text back, so the case of the pool's digits is not kept.
    const std::string seed = "00ff" + std::string(60, '7');
    struct Case {
        std::string major;  // byte 0 of the blob, hex
        std::string seed_hash;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"0c", seed, ""},
        {"0d", "00FF" + std::string(60, '7'), ""},
        {"0c", "", "Missing seed_hash"},
        {"0c", "g0" + std::string(62, '0'),
         "Invalid seed_hash: Invalid character 'g' at position 0"},
        {"0c", std::string(62, '0'), "Invalid seed_hash: 31 bytes, need 32"},
        {"0c", std::string(66, '0'), "Invalid seed_hash: 33 bytes, need 32"},
        {"0c", std::string(63, '0'), "Invalid seed_hash: Odd number of digits"},
        {"0a", "", ""},
        {"0b", "zz", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.major + " " + c.seed_hash);
        StratumJob j = stratum_job("x", 7);
        // 2 + 84 digits are exactly the 43 bytes a blob needs, so a refusal can come only from the
        // seed hash.
        j.blob = c.major + std::string(84, '0');
        j.seed_hash = c.seed_hash;
        auto made = job_from_stratum(j);
        if (!c.error.empty()) {
            ASSERT_FALSE(made.ok());
            EXPECT_THAT(made.error().message, testing::StartsWith(c.error));
            continue;
        }
        ASSERT_TRUE(made.ok()) << made.error().message;
        // Text order equals number order here, since both sides are two lower-case hex digits:
        // "0a" and "0b" sort before "0c".
        if (c.major < "0c") {
            EXPECT_FALSE(made->seed_hash);
        } else {
            ASSERT_TRUE(made->seed_hash);
            EXPECT_EQ(to_hex(*made->seed_hash), seed);
        }
    }
}

}  // namespace
}  // namespace zol
