// The real zol-miner with `--intensity auto` at the in-process test pool,
// which verifies every share: the intensity is measured per algorithm while
// mining goes on, and the next start takes it from the cache.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "support/miner_process.hpp"
#include "support/poll_until.hpp"
#include "testpool/test_pool.hpp"

namespace zol {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::Not;

// Limit for each single wait, not for the whole test.
constexpr milliseconds kWait = std::chrono::seconds(90);

// Counts the submit requests the pool received for one job, whatever it answered to them. The
// `is_object` check has to come first because `value()` throws on other JSON types. The job id is
// read by position, so this relies on submits whose params are an array.
std::size_t submits_for(const testpool::TestPool& pool, const std::string& job_id) {
    std::size_t n = 0;
    for (const auto& r : pool.requests()) {
        if (r.message.is_object() && r.message.value("method", "") == "submit" &&
            r.message["params"][1] == job_id)
            ++n;
    }
    return n;
}

TEST(PoolIntensity, AutoLogsAChoicePerAlgorithmMinesOnAndIsRememberedForTheNextStart) {
    std::string cache = (std::filesystem::temp_directory_path() / "zol-cache-XXXXXX").string();
    // `mkdtemp` overwrites the X's in place, so `cache` names the real directory only from here
    // on. `remove` and `env` copy it and must come later.
    ASSERT_NE(::mkdtemp(cache.data()), nullptr);
    struct Remove {
        std::string path;
        // Also runs when an ASSERT leaves the test early. It is declared before the pool and the
        // miners, so it is destroyed after them. The `error_code` overload keeps a failed removal
        // from throwing out of the destructor.
        ~Remove() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove{cache};

    testpool::TestPoolOptions options;
    options.major_version = 8;  // variant 2
    options.share_diff = 2;
    options.job_period = milliseconds(0);
    options.log_activity = false;
    testpool::TestPool pool(options);
    ASSERT_TRUE(pool.start().ok());
    // Both starts get this same environment, so the second one finds what the first one cached.
    const std::map<std::string, std::string> env{{"NO_COLOR", "1"},
                                                 {"XDG_CACHE_HOME", cache},
                                                 {"ZOL_TEST_TUNE_SETTLE_MS", "20"},
                                                 {"ZOL_TEST_TUNE_MEASURE_MS", "150"}};

    auto miner = test::start_pool_miner(pool.port(), env, {"--intensity", "auto"});
    ASSERT_TRUE(miner->wait_for_err("Intensity for CryptoNight variant 2: ", kWait))
        << miner->err();
    // A CryptoNight-R job: measured on its own, and mined on.
    const std::string blob = "0a" + std::string(150, '3');
    // The blob is 2 + 150 = 152 hex digits, or 76 bytes. Its first byte, 0a, is major version 10,
    // which selects CryptoNight-R, whereas the 08 blob further down selects variant 2.
    const std::string id = pool.push_job({blob, 1806260, std::nullopt})["job_id"];
    ASSERT_TRUE(miner->wait_for_err("Intensity for CryptoNight-R: ", kWait)) << miner->err();
    // Shares sent during the measurement are already in this count, so two more prove that mining
    // continues after the choice.
    const std::size_t after_choice = submits_for(pool, id);
    ASSERT_TRUE(test::poll_until([&] { return submits_for(pool, id) >= after_choice + 2; }, kWait))
        << miner->err();
    miner->interrupt();
    EXPECT_EQ(miner->wait_exit(kWait), 0) << miner->err();
    EXPECT_EQ(pool.share_counts().rejected, 0u);

    const std::string err = miner->err();
    EXPECT_THAT(err, HasSubstr("  Intensity: auto\n"));
    EXPECT_THAT(err, HasSubstr("Measuring the best intensity for CryptoNight variant 2"));
    EXPECT_THAT(err,
                testing::ContainsRegex(
                    "Intensity for CryptoNight variant 2: [1-5] \\(auto; 1: [0-9]+, 2: [0-9]+, "
                    "3: [0-9]+, 4: [0-9]+, 5: [0-9]+ H/s\\)"));
    // The match is case-sensitive and skips the "Measuring the best intensity for" line. From
    // "variant 2: 3 (auto; ..." the code below takes the single digit "3".
    const std::string line = "Intensity for CryptoNight variant 2: ";
    const auto at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string chosen = err.substr(at + line.size(), 1);
    EXPECT_THAT(err, Not(HasSubstr("WARN Intensity cache")));

    // The next start on this machine uses the choice at once.
    pool.push_job({"08" + std::string(150, '5'), 100, std::nullopt});
    // Started without `--intensity`, so the expected "auto" choice has to come from the cache.
    auto again = test::start_pool_miner(pool.port(), env);
    const std::string remembered =
        "Intensity for CryptoNight variant 2: " + chosen + " (auto; measured before";
    ASSERT_TRUE(again->wait_for_err(remembered, kWait)) << again->err();
    again->interrupt();
    EXPECT_EQ(again->wait_exit(kWait), 0) << again->err();
    // Checked after the exit, so it covers the log of the whole second run.
    EXPECT_THAT(again->err(), Not(HasSubstr("Measuring the best intensity")));
}

}  // namespace
}  // namespace zol
