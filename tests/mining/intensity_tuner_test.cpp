// The intensity tuner: driven with synthetic batch times, with the cache in a
// temporary directory, and once through the hashing threads with a hasher
// whose speed depends on its hashes in flight.

#include "mining/intensity_tuner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "mining/worker.hpp"
#include "support/log_capture.hpp"
#include "support/test_jobs.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;
using crypto::CnVariant;
using testing::HasSubstr;
using testing::Not;
using Clock = IntensityTuner::Clock;

// A directory of its own, removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string name = (std::filesystem::temp_directory_path() / "zol-tuner-XXXXXX").string();
        path = ::mkdtemp(name.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

TunerSettings settings(std::uint64_t threads, std::optional<std::filesystem::path> cache = {}) {
    TunerSettings s;
    s.timings = {0ms, 2s};
    s.threads = threads;
    s.processor = "Test Processor 9000";
    if (cache)
        s.cache.emplace(*cache);
    return s;
}

// Hash rates of the whole run per intensity (index 1 to 5).
using Rates = std::array<double, 6>;

// Drives `tuner` for `variant` as `threads` threads would, in batches of one
// second that each thread hashes at its share of `rate(lanes, trial)`, until
// it has chosen (or 100 batches passed). Returns the lanes asked for, in order
// of the trials.
std::vector<std::uint32_t> drive(IntensityTuner& tuner, CnVariant variant, std::uint64_t threads,
                                 const std::function<double(std::uint32_t, int)>& rate) {
    std::vector<std::uint32_t> asked;
    auto now = Clock::time_point{} + 1h;
    for (int step = 0; step < 100 && !tuner.chosen(variant); ++step) {
        const std::uint32_t lanes = tuner.lanes_for(variant, now);
        if (!tuner.chosen(variant) && step % 2 == 0)
            asked.push_back(lanes);
        const int trial = step / 2;
        for (std::uint32_t t = 0; t < threads; ++t) {
            const auto hashes = static_cast<std::uint64_t>(rate(lanes, trial) / threads);
            tuner.record(variant, t, lanes, hashes, now, 1s);
        }
        now += 1s;
    }
    return asked;
}

// The fastest intensity wins (of a near tie, the lowest) and is logged with
// the median rate of each; a load that drifts over the measurement does not
// decide it, because every other pass measures the intensities in the
// opposite order, nor does a burst of other work during one trial.
TEST(IntensityTuner, ChoosesTheFastestIntensityAndLogsTheRates) {
    struct Case {
        const char* name;
        Rates rates;
        double drift_per_trial;  // share of the rate lost per trial
        int slowed_trial;        // a trial hashed at half its rate, or -1
        std::uint32_t chosen;
        const char* line;
    };
    const Case cases[] = {
        {"steady",
         {0, 100, 140, 158, 226, 110},
         0,
         -1,
         4,
         "Intensity for CryptoNight variant 2: 4 (auto; 1: 100, 2: 140, 3: 158, 4: 226, 5: 110 "
         "H/s)"},
        // Measured once in ascending order, 3 (trial 2) would beat 4 (trial 3).
        {"falling load",
         {0, 100, 140, 158, 160, 110},
         0.03,
         -1,
         4,
         "Intensity for CryptoNight variant 2: 4 (auto;"},
        // 4's first trial at half speed: its mean over the trials (196) would
        // lose to 3; its median is what it hashes at the other times.
        {"burst in one trial",
         {0, 100, 140, 210, 224, 200},
         0,
         3,
         4,
         "Intensity for CryptoNight variant 2: 4 (auto; 1: 100, 2: 140, 3: 210, 4: 224, 5: 200 "
         "H/s)"},
        // Within 0.5 % of the fastest (5), the fewest hashes in flight win:
        // 4, not 3, which is 1 % slower.
        {"near tie",
         {0, 100, 140, 600, 604, 606},
         0,
         -1,
         4,
         "Intensity for CryptoNight variant 2: 4 (auto; 1: 100, 2: 140, 3: 600, 4: 604, 5: 606 "
         "H/s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(log::mining());
        IntensityTuner tuner(settings(2));
        const auto asked = drive(tuner, CnVariant::V2, 2, [&](std::uint32_t lanes, int trial) {
            return c.rates[lanes] * (1 - c.drift_per_trial * trial) *
                   (trial == c.slowed_trial ? 0.5 : 1);
        });
        EXPECT_EQ(asked, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 5, 4, 3, 2, 1,
                                                     1, 2, 3, 4, 5, 5, 4, 3, 2, 1}));
        ASSERT_EQ(tuner.chosen(CnVariant::V2), c.chosen);
        EXPECT_THAT(log.text(), HasSubstr(c.line));
        EXPECT_THAT(log.text(),
                    HasSubstr("Measuring the best intensity for CryptoNight variant 2"));
    }
}

// The choice holds for the rest of the process whatever the rates do later,
// and each algorithm is measured on its own.
TEST(IntensityTuner, HoldsItsChoicePerAlgorithm) {
    IntensityTuner tuner(settings(1));
    drive(tuner, CnVariant::V0, 1,
          [](std::uint32_t lanes, int) { return lanes == 2 ? 90.0 : 50.0; });
    ASSERT_EQ(tuner.chosen(CnVariant::V0), 2u);
    EXPECT_FALSE(tuner.chosen(CnVariant::R));
    auto later = Clock::time_point{} + 10h;
    for (int i = 0; i < 50; ++i, later += 1s) {
        EXPECT_EQ(tuner.lanes_for(CnVariant::V0, later), 2u);
        tuner.record(CnVariant::V0, 0, 2, 1, later, 1s);  // now slow: changes nothing
    }
    drive(tuner, CnVariant::R, 1,
          [](std::uint32_t lanes, int) { return lanes == 5 ? 90.0 : 50.0; });
    EXPECT_EQ(tuner.chosen(CnVariant::R), 5u);
    EXPECT_EQ(tuner.chosen(CnVariant::V0), 2u);
}

// Batches that began while a new intensity was settling, or were hashed at
// another intensity than the trial's, are not counted; a trial in which no
// batch was counted goes on until one is (never a rate of 0 H/s).
TEST(IntensityTuner, CountsOnlyBatchesOfTheTrialAfterItSettled) {
    TunerSettings s = settings(1);
    s.timings = {1s, 2s};
    IntensityTuner tuner(std::move(s));
    auto now = Clock::time_point{} + 1h;
    ASSERT_EQ(tuner.lanes_for(CnVariant::V1, now), 1u);
    tuner.record(CnVariant::V1, 0, 1, 1000, now, 1s);       // settling: ignored
    tuner.record(CnVariant::V1, 0, 3, 1000, now + 1s, 1s);  // not the trial's: ignored
    tuner.record(CnVariant::V1, 0, 1, 10, now + 1s, 1s);
    ASSERT_EQ(tuner.lanes_for(CnVariant::V1, now + 3s), 2u);
    // Trial 2 sees no batch in its time: it goes on.
    ASSERT_EQ(tuner.lanes_for(CnVariant::V1, now + 6s), 2u);
    test::LogCapture log(log::mining());
    now += 6s;
    for (std::size_t trial = 1; trial < IntensityTuner::kTrials.size(); ++trial) {
        const std::uint32_t lanes = IntensityTuner::kTrials[trial];
        ASSERT_EQ(tuner.lanes_for(CnVariant::V1, now), lanes);
        tuner.record(CnVariant::V1, 0, lanes, 10, now + 1s, 1s);
        now += 3s;
    }
    EXPECT_EQ(tuner.lanes_for(CnVariant::V1, now), 1u);
    EXPECT_THAT(log.text(), HasSubstr("(auto; 1: 10, 2: 10, 3: 10, 4: 10, 5: 10 H/s)"));
}

// One thread whose batches outlast a trial: the batch that begins with a
// trial is not counted (it began while the trial settled), the next one is.
TEST(IntensityTuner, OneThreadWithBatchesLongerThanATrialIsMeasured) {
    TunerSettings s = settings(1);
    s.timings = {20ms, 150ms};
    IntensityTuner tuner(std::move(s));
    auto now = Clock::time_point{} + 1h;
    for (int i = 0; i < 100 && !tuner.chosen(CnVariant::V2); ++i) {
        const std::uint32_t lanes = tuner.lanes_for(CnVariant::V2, now);
        tuner.record(CnVariant::V2, 0, lanes, 10 * lanes, now, 400ms);
        now += 400ms;
    }
    EXPECT_EQ(tuner.chosen(CnVariant::V2), 5u);
}

// A choice is remembered per processor, thread count and algorithm: the next
// tuner with the same key uses it at once, another key measures again.
TEST(IntensityTuner, NextStartUsesTheRememberedChoice) {
    TempDir dir;
    const auto file = dir.path / "zol-miner" / "intensity.json";
    {
        IntensityTuner first(settings(2, file));
        drive(first, CnVariant::V2, 2,
              [](std::uint32_t lanes, int) { return lanes == 3 ? 90.0 : 50.0; });
        ASSERT_EQ(first.chosen(CnVariant::V2), 3u);
        drive(first, CnVariant::V0, 2,
              [](std::uint32_t lanes, int) { return lanes == 5 ? 90.0 : 50.0; });
    }
    test::LogCapture log(log::mining());
    IntensityTuner next(settings(2, file));
    EXPECT_EQ(next.lanes_for(CnVariant::V2, Clock::now()), 3u);
    EXPECT_EQ(next.chosen(CnVariant::V2), 3u);
    EXPECT_EQ(next.lanes_for(CnVariant::V0, Clock::now()), 5u);
    EXPECT_THAT(log.text(),
                HasSubstr("Intensity for CryptoNight variant 2: 3 (auto; measured before"));

    IntensityTuner more_threads(settings(4, file));
    more_threads.lanes_for(CnVariant::V2, Clock::now());
    EXPECT_FALSE(more_threads.chosen(CnVariant::V2));
}

// A cache that is garbage, holds an impossible value or cannot be written is
// a WARN: the tuner measures and mines on, and a garbage file is replaced.
TEST(IntensityTuner, BadCacheIsAWarningNeverAnError) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path(const std::filesystem::path& dir)> make;
        const char* warning;
        bool remembered_after;
    };
    const auto write = [](const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
        return file;
    };
    const Case cases[] = {
        {"garbage", [&](const auto& d) { return write(d / "intensity.json", "\x01{{not json"); },
         "is malformed", true},
        {"wrong shape", [&](const auto& d) { return write(d / "intensity.json", "[1, 2]"); },
         "is malformed", true},
        {"impossible intensity",
         [&](const auto& d) {
             return write(d / "intensity.json",
                          R"({"entries":[{"processor":"Test Processor 9000","threads":1,)"
                          R"("algorithm":"cn/1","intensity":9}]})");
         },
         "invalid intensity", true},
        {"a directory in its place",
         [](const auto& d) {
             std::filesystem::create_directories(d / "intensity.json");
             return d / "intensity.json";
         },
         "cannot be", false},
        {"parent is a file",
         [&](const auto& d) { return write(d / "blocker", "x") / "zol-miner" / "intensity.json"; },
         "cannot be written", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = c.make(dir.path);
        test::LogCapture log(log::mining());
        IntensityTuner tuner(settings(1, file));
        drive(tuner, CnVariant::V1, 1,
              [](std::uint32_t lanes, int) { return lanes == 4 ? 90.0 : 50.0; });
        EXPECT_EQ(tuner.chosen(CnVariant::V1), 4u);
        EXPECT_THAT(log.text(), HasSubstr("W Intensity cache " + file.string()));
        EXPECT_THAT(log.text(), HasSubstr(c.warning));
        EXPECT_THAT(log.text(), Not(HasSubstr("E ")));
        EXPECT_EQ(IntensityCache(file).find({"Test Processor 9000", 1, "cn/1"}),
                  c.remembered_after ? std::optional<std::uint32_t>(4) : std::nullopt);
    }
}

TEST(IntensityCacheFile, FollowsTheUsersCacheDirectory) {
    EXPECT_EQ(intensity_cache_file("/x/cache", "/home/u"), "/x/cache/zol-miner/intensity.json");
    EXPECT_EQ(intensity_cache_file(nullptr, "/home/u"), "/home/u/.cache/zol-miner/intensity.json");
    // A relative XDG_CACHE_HOME is invalid and ignored.
    EXPECT_EQ(intensity_cache_file("rel", "/home/u"), "/home/u/.cache/zol-miner/intensity.json");
    EXPECT_EQ(intensity_cache_file("", nullptr), std::nullopt);
}

// Through the hashing threads: all of them follow the trials together, then
// mine at the fastest intensity; no nonce is skipped or hashed twice across
// the switches.
TEST(IntensityTuner, HashingThreadsFollowTheTrialsWithoutLosingWork) {
    struct Batch {
        std::uint32_t lanes;
        std::uint32_t first;
        std::size_t count;
    };
    struct Thread {
        std::mutex mutex;
        std::vector<Batch> batches;
    };
    std::array<Thread, 2> threads;
    // Time per hash at each intensity: 3 is the fastest.
    const std::array<std::chrono::microseconds, 6> per_hash{0us,   4000us, 3000us,
                                                            800us, 2500us, 3500us};

    class TimedHasher final : public PowHasher {
      public:
        TimedHasher(std::uint32_t lanes, std::chrono::microseconds per_hash, Thread& log)
            : lanes_(lanes), per_hash_(per_hash), log_(log) {}
        std::uint32_t preferred_batch() const override { return lanes_; }
        Result<void> hash_batch(const HashingBlob&, std::uint32_t first, std::uint32_t,
                                std::span<Hash> out, std::uint64_t) override {
            std::this_thread::sleep_for(per_hash_ * out.size());
            for (Hash& h : out)
                h.fill(0xff);
            std::lock_guard lock(log_.mutex);
            log_.batches.push_back({lanes_, first, out.size()});
            return {};
        }

      private:
        std::uint32_t lanes_;
        std::chrono::microseconds per_hash_;
        Thread& log_;
    };

    struct Sink final : MiningSink {
        void found(const MiningResult&) override {}
        void hash_failed(std::uint32_t, const Error&) override {}
    };
    auto tuner_settings = settings(2);
    tuner_settings.timings = {10ms, 80ms};
    auto tuner = std::make_shared<IntensityTuner>(std::move(tuner_settings));

    auto engine = std::make_shared<const test::StubEngine>(8);
    auto mining_job = std::make_shared<MiningJob>();
    mining_job->blob = test::hashing_blob(8);
    mining_job->target_difficulty = 1'000'000;
    mining_job->major_version = 8;
    mining_job->engine = engine;

    WorkerShared shared;
    shared.jobs = std::make_shared<JobSlot>(mining_job);
    shared.stop = std::make_shared<RunStop>();
    shared.total_hashes = std::make_shared<std::atomic<std::uint64_t>>(0);
    shared.sink = std::make_shared<Sink>();
    shared.limits = {20ms, 16};
    shared.tuner = tuner;
    std::atomic<std::uint32_t> next_thread{0};
    shared.make_hasher = [&](const PowEngine&, std::uint32_t lanes,
                             std::unique_ptr<PowHasher>) -> std::unique_ptr<PowHasher> {
        thread_local const std::uint32_t mine = next_thread++;
        return std::make_unique<TimedHasher>(lanes, per_hash[lanes], threads[mine]);
    };
    shared.huge_pages = [] { return crypto::HugePageReport{}; };

    WorkerThreads workers(shared);
    ASSERT_TRUE(workers.start(2).ok());
    const auto deadline = Clock::now() + 30s;
    while (!tuner->chosen(CnVariant::V2) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    shared.stop->request();
    ASSERT_TRUE(workers.wait().ok());
    ASSERT_EQ(tuner->chosen(CnVariant::V2), 3u);

    std::uint64_t counted = 0;
    for (auto& thread : threads) {
        std::lock_guard lock(thread.mutex);
        ASSERT_FALSE(thread.batches.empty());
        std::set<std::uint32_t> lanes_seen;
        for (std::size_t i = 0; i < thread.batches.size(); ++i) {
            const Batch& b = thread.batches[i];
            lanes_seen.insert(b.lanes);
            counted += b.count;
            if (i > 0) {
                const Batch& before = thread.batches[i - 1];
                EXPECT_EQ(b.first, before.first + 2 * before.count) << "batch " << i;
            }
        }
        EXPECT_EQ(lanes_seen, (std::set<std::uint32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(thread.batches.back().lanes, 3u);
    }
    EXPECT_EQ(shared.total_hashes->load(), counted);
}

}  // namespace
}  // namespace zol
