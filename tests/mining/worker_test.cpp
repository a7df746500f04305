// The hashing loop of both modes, driven by a scripted hasher.

#include "mining/worker.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_jobs.hpp"
#include "utils/cpu_affinity.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;

Hash max_hash() {
    Hash h;
    h.fill(0xff);
    return h;
}

struct Batch {
    std::uint8_t blob_byte1 = 0;  // which job's blob was hashed
    std::uint64_t height = 0;
    std::uint32_t first_nonce = 0;
    std::uint32_t stride = 0;
    std::size_t count = 0;
};

// Records what a mode's sink is told.
struct RecordingSink final : MiningSink {
    std::mutex mutex;
    std::vector<MiningResult> results;
    std::vector<std::string> failures;
    int started_calls = 0;
    int stopped_calls = 0;
    void found(const MiningResult& r) override {
        std::lock_guard lock(mutex);
        results.push_back(r);
    }
    void hash_failed(std::uint32_t, const Error& e) override {
        std::lock_guard lock(mutex);
        failures.push_back(e.message);
    }
    void started(std::uint32_t) override {
        std::lock_guard lock(mutex);
        ++started_calls;
    }
    void stopped(std::uint32_t) override {
        std::lock_guard lock(mutex);
        ++stopped_calls;
    }
};

// Hashes nothing: records each batch, answers the max hash except for the
// nonces in `wins` (the zero hash, which meets every target), and lets the
// test act after each batch.
struct Script {
    std::vector<Batch> batches;
    std::vector<std::uint32_t> wins;
    std::function<Result<void>(std::size_t batch_number)> after;  // may stop, publish or fail
    std::uint32_t preferred = 1;
    int hashers_made = 0;
};

class ScriptedHasher final : public PowHasher {
  public:
    explicit ScriptedHasher(Script& s) : s_(s) {}
    std::uint32_t preferred_batch() const override { return s_.preferred; }
    Result<void> hash_batch(const HashingBlob& blob, std::uint32_t first, std::uint32_t stride,
                            std::span<Hash> out, std::uint64_t height) override {
        s_.batches.push_back({blob[1], height, first, stride, out.size()});
        std::uint32_t n = first;
        for (Hash& h : out) {
            h = std::find(s_.wins.begin(), s_.wins.end(), n) != s_.wins.end() ? Hash{} : max_hash();
            n += stride;
        }
        return s_.after ? s_.after(s_.batches.size()) : Result<void>{};
    }

  private:
    Script& s_;
};

std::shared_ptr<const MiningJob> job(std::uint8_t tag, std::uint64_t height,
                                     std::shared_ptr<const PowEngine> engine,
                                     std::uint64_t target = 2) {
    auto j = std::make_shared<MiningJob>();
    j->blob = test::hashing_blob(engine->major_version(), tag);
    j->height = height;
    j->target_difficulty = target;
    j->major_version = engine->major_version();
    j->identity = "job-" + std::to_string(tag);
    j->engine = std::move(engine);
    return j;
}

struct Rig {
    Script script;
    std::shared_ptr<const PowEngine> engine8 = std::make_shared<const test::StubEngine>(8);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    WorkerShared shared;

    explicit Rig(WorkerLimits limits = {1h, 4}) {
        shared.jobs = std::make_shared<JobSlot>(job(1, 100, engine8));
        shared.stop = std::make_shared<RunStop>();
        shared.total_hashes = std::make_shared<std::atomic<std::uint64_t>>(0);
        shared.sink = sink;
        shared.limits = limits;
        shared.make_hasher = [this](const PowEngine&, std::uint32_t, std::unique_ptr<PowHasher>) {
            ++script.hashers_made;
            return std::make_unique<ScriptedHasher>(script);
        };
    }
    void stop_after(std::size_t batches) {
        script.after = [this, batches](std::size_t n) {
            if (n == batches)
                shared.stop->request();
            return Result<void>{};
        };
    }
    // Every nonce hashed, in order.
    std::vector<std::uint32_t> nonces() const {
        std::vector<std::uint32_t> out;
        for (const auto& b : script.batches) {
            for (std::size_t k = 0; k < b.count; ++k)
                out.push_back(b.first_nonce + static_cast<std::uint32_t>(k) * b.stride);
        }
        return out;
    }
};

TEST(Worker, HashesItsOwnResidueClassAndWraps) {
    struct Case {
        std::uint32_t index;
        std::uint32_t threads;
        std::vector<std::uint32_t> first_nonces;
    };
    const Case cases[] = {
        {2, 4, {2, 6, 10, 14, 18, 22, 26}},
        {0, 1, {0, 1, 2, 3, 4, 5, 6}},
        {0xFFFFFFFAu, 30, {0xFFFFFFFAu, 24, 54, 84, 114, 144, 174}},
        {5, 0, {5, 6, 7, 8, 9, 10, 11}},  // a zero count still strides by one
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.stop_after(3);  // batches of 1, 2 and 4 nonces
        EXPECT_FALSE(run_worker(c.index, c.threads, rig.shared).failure);
        EXPECT_EQ(rig.nonces(), c.first_nonces) << "index " << c.index << " threads " << c.threads;
        EXPECT_EQ(rig.shared.total_hashes->load(), c.first_nonces.size());
    }
}

TEST(Worker, BatchesGrowWhileQuickWithinTheLimitsAndInWholeUnits) {
    struct Case {
        const char* name;
        WorkerLimits limits;
        std::uint32_t preferred;
        std::vector<std::size_t> counts;
    };
    const Case cases[] = {
        {"quick batches double up to the cap", {1h, 4}, 1, {1, 2, 4, 4, 4}},
        {"multiples of the hasher's unit", {1h, 8}, 3, {3, 6, 6, 6, 6}},
        {"slow batches stay at one unit", {0ms, 64}, 2, {2, 2, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.limits);
        rig.script.preferred = c.preferred;
        rig.stop_after(c.counts.size());
        EXPECT_FALSE(run_worker(0, 1, rig.shared).failure);
        std::vector<std::size_t> counts;
        for (const auto& b : rig.script.batches)
            counts.push_back(b.count);
        EXPECT_EQ(counts, c.counts);
    }
}

// A new job is taken at the next batch: the residue class restarts, a new
// engine gets a new hasher, and every result carries the job it was hashed
// for, also when the job changed while its batch was being hashed.
TEST(Worker, SwitchesJobsBetweenBatchesAndReportsTheHashedJob) {
    Rig rig;
    auto engine10 = std::make_shared<const test::StubEngine>(10);
    rig.script.wins = {0, 3, 5};
    rig.script.after = [&](std::size_t n) {
        if (n == 2)  // nonces 3 and 5 of job 1 are being hashed
            rig.shared.jobs->publish(job(2, 101, engine10));
        if (n == 4)
            rig.shared.jobs->publish(job(3, 101, engine10));
        if (n == 5)
            rig.shared.stop->request();
        return Result<void>{};
    };
    EXPECT_FALSE(run_worker(1, 2, rig.shared).failure);

    const auto& b = rig.script.batches;
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b[0].blob_byte1, 1);
    EXPECT_EQ(b[1].blob_byte1, 1);
    EXPECT_EQ(b[2].blob_byte1, 2);
    EXPECT_EQ(b[2].first_nonce, 1u) << "a new job starts the residue class again";
    EXPECT_EQ(b[2].count, 1u) << "a new engine starts with a small batch";
    EXPECT_EQ(b[2].height, 101u);
    EXPECT_EQ(b[3].first_nonce, 3u);
    EXPECT_EQ(b[4].blob_byte1, 3);
    EXPECT_EQ(b[4].first_nonce, 1u);
    EXPECT_EQ(b[4].count, 4u) << "the same engine keeps its hasher and batch size";
    EXPECT_EQ(rig.script.hashers_made, 2);

    std::vector<std::pair<std::string, std::uint32_t>> found;
    for (const auto& r : rig.sink->results) {
        found.emplace_back(r.job->identity, r.nonce);
        EXPECT_EQ(r.thread, 1u);
        EXPECT_EQ(r.hash, Hash{});
    }
    const std::vector<std::pair<std::string, std::uint32_t>> expected{
        {"job-1", 3}, {"job-1", 5}, {"job-2", 3}, {"job-2", 5}, {"job-3", 3}, {"job-3", 5}};
    EXPECT_EQ(found, expected);
}

// An empty slot (a pool run between connections) pauses the thread, which
// keeps its hasher; when the next connection hands back the same work the
// search goes on where it was, so no nonce is hashed twice; other work, or a
// new job of the same connection, starts the class again.
TEST(Worker, AnEmptySlotPausesTheThreadAndTheSameWorkResumesWhereItWas) {
    Rig rig;
    std::vector<std::thread> publishers;
    // Empties the slot now and publishes `next` a little later, from outside
    // the worker, while it waits.
    const auto reconnect = [&](std::shared_ptr<const MiningJob> next) {
        rig.shared.jobs->publish(nullptr);
        publishers.emplace_back([&rig, next] {
            std::this_thread::sleep_for(20ms);
            rig.shared.jobs->publish(next);
        });
    };
    // The jobs of the next connections: the same blob, then another one.
    const auto of_connection = [](std::shared_ptr<const MiningJob> j, std::uint64_t origin) {
        auto copy = std::make_shared<MiningJob>(*j);
        copy->origin = origin;
        return std::shared_ptr<const MiningJob>(std::move(copy));
    };
    const auto same_work = of_connection(job(1, 100, rig.engine8), 2);
    rig.script.after = [&](std::size_t n) {
        if (n == 2)
            reconnect(same_work);
        if (n == 3)
            reconnect(of_connection(job(2, 101, rig.engine8), 3));
        if (n == 4)  // the same blob again, but on the same connection: a new job
            rig.shared.jobs->publish(of_connection(job(2, 101, rig.engine8), 3));
        if (n == 5)
            rig.shared.stop->request();
        return Result<void>{};
    };
    EXPECT_FALSE(run_worker(0, 1, rig.shared).failure);
    for (auto& t : publishers)
        t.join();

    const auto& b = rig.script.batches;
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(rig.nonces(),
              (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 0, 1, 2, 3}));
    EXPECT_EQ(b[2].blob_byte1, 1);
    EXPECT_EQ(b[3].blob_byte1, 2);
    EXPECT_EQ(rig.script.hashers_made, 1) << "the thread keeps its hasher while it waits";
}

TEST(Worker, OnlyHashesMeetingTheTargetReachTheSink) {
    Rig rig;
    // Difficulty 2: a hash qualifies exactly when its top bit is clear.
    rig.script.wins = {};
    rig.stop_after(3);
    rig.shared.jobs->publish(job(1, 100, rig.engine8, /*target=*/2));
    EXPECT_FALSE(run_worker(0, 1, rig.shared).failure);
    EXPECT_TRUE(rig.sink->results.empty());

    Rig every;
    every.stop_after(2);
    every.shared.jobs->publish(job(1, 100, every.engine8, /*target=*/1));
    every.script.wins = {};
    // With target 1 even the largest hash is a result.
    EXPECT_FALSE(run_worker(0, 1, every.shared).failure);
    EXPECT_EQ(every.sink->results.size(), 3u);
}

TEST(Worker, StopsAfterTheBatchInHandAndNeverStartsWhenStopped) {
    Rig rig;
    rig.stop_after(2);
    EXPECT_FALSE(run_worker(0, 1, rig.shared).failure);
    EXPECT_EQ(rig.script.batches.size(), 2u);
    EXPECT_EQ(rig.shared.total_hashes->load(), 3u) << "the batch in hand is counted";
    EXPECT_EQ(rig.sink->started_calls, 1);
    EXPECT_EQ(rig.sink->stopped_calls, 1);

    Rig stopped;
    stopped.shared.stop->request();
    EXPECT_FALSE(run_worker(0, 1, stopped.shared).failure);
    EXPECT_TRUE(stopped.script.batches.empty());
    EXPECT_EQ(stopped.shared.total_hashes->load(), 0u);
}

TEST(Worker, EndsWhenTheHasherRefusesAndDoesNotCountTheBatch) {
    Rig rig;
    rig.script.after = [](std::size_t n) -> Result<void> {
        if (n == 2)
            return make_error("RandomX job without a seed hash");
        return {};
    };
    const WorkerEnd end = run_worker(0, 1, rig.shared);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->message, "RandomX job without a seed hash");
    EXPECT_EQ(rig.sink->failures, std::vector<std::string>{"RandomX job without a seed hash"});
    EXPECT_EQ(rig.shared.total_hashes->load(), 1u);
    EXPECT_EQ(rig.sink->stopped_calls, 0);
    EXPECT_FALSE(rig.shared.stop->requested()) << "the others find out for themselves";
}

// A batch refused as out of date (its RandomX seed was replaced) is neither
// a failure nor hashes: nothing of it is counted or reported, and the thread
// goes on with the newest job, or retries until that job is published.
TEST(Worker, OutOfDateBatchIsDroppedAndTheNewestJobTaken) {
    Rig rig;
    rig.script.wins = {0};  // the out-of-date batches' outputs would meet the target
    rig.script.after = [&](std::size_t n) -> Result<void> {
        if (n == 3)
            rig.shared.jobs->publish(job(2, 101, rig.engine8));
        if (n == 4)
            rig.shared.stop->request();
        if (n <= 3)
            return make_error("seed replaced", ErrorKind::Stopped);
        return {};
    };
    const WorkerEnd end = run_worker(0, 1, rig.shared);
    EXPECT_FALSE(end.failure);
    EXPECT_TRUE(rig.sink->failures.empty());
    ASSERT_EQ(rig.sink->results.size(), 1u) << "only the newest job's win";
    EXPECT_EQ(rig.sink->results[0].job->blob[1], 2);
    ASSERT_EQ(rig.script.batches.size(), 4u);
    EXPECT_EQ(rig.script.batches[2].blob_byte1, 1) << "retried while no newer job was published";
    EXPECT_EQ(rig.script.batches[3].blob_byte1, 2);
    EXPECT_EQ(rig.script.batches[3].first_nonce, 0u);
    EXPECT_EQ(rig.shared.total_hashes->load(), rig.script.batches[3].count);
}

// An engine whose hashers refuse: every thread ends on its own, which fails
// the run; a stop is a success.
TEST(WorkerThreads, EndOfTheRun) {
    {
        Rig rig;
        rig.shared.make_hasher = [](const PowEngine& e, std::uint32_t lanes,
                                    std::unique_ptr<PowHasher> replaced) {
            return e.make_hasher(lanes, std::move(replaced));
        };
        rig.shared.jobs->publish(
            job(1, 100, std::make_shared<const test::StubEngine>(12, "No RandomX seed")));
        WorkerThreads threads(rig.shared);
        ASSERT_TRUE(threads.start(3).ok());
        auto ended = threads.wait();
        ASSERT_FALSE(ended.ok());
        EXPECT_EQ(ended.error().message, "Every mining thread has stopped: No RandomX seed");
        EXPECT_EQ(rig.sink->failures.size(), 3u);
        EXPECT_TRUE(rig.shared.stop->requested()) << "the run's tasks end with it";
    }
    {
        // A hasher that fails its check ends its thread with the check's message.
        Rig rig;
        rig.shared.make_hasher = [](const PowEngine&, std::uint32_t,
                                    std::unique_ptr<PowHasher>) -> std::unique_ptr<PowHasher> {
            throw HasherFault("CryptoNight variant 2 gives a wrong hash");
        };
        WorkerThreads threads(rig.shared);
        ASSERT_TRUE(threads.start(2).ok());
        auto ended = threads.wait();
        ASSERT_FALSE(ended.ok());
        EXPECT_EQ(ended.error().message,
                  "Every mining thread has stopped: CryptoNight variant 2 gives a wrong hash");
        EXPECT_EQ(rig.sink->failures.size(), 2u);
    }
    {
        Rig rig({0ms, 1});
        rig.script.after = [&](std::size_t n) -> Result<void> {
            if (n >= 6)
                rig.shared.stop->request();
            return {};
        };
        // Only the first thread made uses the script; the count check below
        // needs one thread.
        WorkerThreads threads(rig.shared);
        ASSERT_TRUE(threads.start(1).ok());
        EXPECT_TRUE(threads.wait().ok());
        EXPECT_GE(rig.shared.total_hashes->load(), 6u);
    }
    {
        Rig rig;
        WorkerThreads threads(rig.shared);
        auto refused = threads.start(99'999'999'999'999ull);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message,
                  "Cannot start 99999999999999 mining threads: at most 1024 are supported");
        EXPECT_TRUE(rig.script.batches.empty());
    }
}

// Collects what the mining log target says while it lives, one line each.
class MiningLog {
  public:
    MiningLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)) {
        sink_->set_pattern("%l %v");
        log::mining().sinks().push_back(sink_);
        level_ = log::mining().level();
        log::mining().set_level(spdlog::level::info);
    }
    ~MiningLog() {
        auto& sinks = log::mining().sinks();
        sinks.erase(std::find(sinks.begin(), sinks.end(), sink_));
        log::mining().set_level(level_);
    }
    std::string text() const { return lines_.str(); }

  private:
    std::ostringstream lines_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum level_{};
};

// Once every thread has its CryptoNight hasher, the huge-page line is logged
// once, for threads x lanes scratchpads; RandomX jobs have no scratchpads.
TEST(WorkerThreads, HugePageLineOnceEveryThreadHasItsMemory) {
    struct Case {
        const char* name;
        std::uint8_t major;
        crypto::HugePageReport report;
        std::string expected;
    };
    const Case cases[] = {
        {"all transparent", 8, {0, 6, 0}, "info Huge pages: 6/6 scratchpads (transparent)\n"},
        {"none",
         8,
         {0, 0, 6},
         "warning Huge pages: 0/6 scratchpads (none); reserve them with: sysctl -w "
         "vm.nr_hugepages=6\n"},
        {"randomx", 12, {0, 6, 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({0ms, 2});
        rig.shared.lanes = 2;
        // Each thread hashes on its own; the run stops once all three have
        // made their hashers (the last one logs before its first batch).
        struct Hasher final : PowHasher {
            std::function<void()> after;
            Result<void> hash_batch(const HashingBlob&, std::uint32_t, std::uint32_t,
                                    std::span<Hash> out, std::uint64_t) override {
                std::fill(out.begin(), out.end(), max_hash());
                after();
                return {};
            }
        };
        std::atomic<std::uint32_t> made{0};
        std::atomic<std::uint32_t> lanes_asked{0};
        rig.shared.make_hasher = [&](const PowEngine&, std::uint32_t lanes,
                                     std::unique_ptr<PowHasher>) {
            lanes_asked = lanes;
            ++made;
            auto hasher = std::make_unique<Hasher>();
            hasher->after = [&] {
                if (made.load() == 3)
                    rig.shared.stop->request();
            };
            return hasher;
        };
        rig.shared.huge_pages = [&] { return c.report; };
        rig.shared.jobs->publish(job(1, 100, std::make_shared<const test::StubEngine>(c.major)));
        MiningLog log;
        {
            WorkerThreads threads(rig.shared);
            ASSERT_TRUE(threads.start(3).ok());
            EXPECT_TRUE(threads.wait().ok());
        }
        EXPECT_EQ(made.load(), 3u);
        EXPECT_EQ(lanes_asked.load(), 2u);
        EXPECT_EQ(log.text(), c.expected);
    }
}

// Memory that cannot be had ends the thread with a reason, and the run with
// it once every thread has ended so; nothing aborts.
TEST(WorkerThreads, HashingMemoryThatCannotBeHadFailsTheRun) {
    Rig rig;
    rig.shared.make_hasher = [](const PowEngine&, std::uint32_t,
                                std::unique_ptr<PowHasher>) -> std::unique_ptr<PowHasher> {
        throw std::bad_alloc();
    };
    WorkerThreads threads(rig.shared);
    ASSERT_TRUE(threads.start(2).ok());
    auto ended = threads.wait();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message,
              "Every mining thread has stopped: Cannot allocate hashing memory");
    EXPECT_EQ(rig.sink->failures.size(), 2u);
}

// Thread i runs on the i-th listed processor, wrapping around the list.
TEST(Worker, PinsItselfToItsListedProcessor) {
    const std::vector<unsigned> allowed = allowed_cpus();
    ASSERT_FALSE(allowed.empty());
    const std::vector<unsigned> listed = {allowed.back(), allowed.front()};
    for (std::uint32_t index : {0u, 1u, 2u}) {
        Rig rig;
        rig.shared.cpus = listed;
        std::vector<unsigned> ran_on;
        rig.script.after = [&](std::size_t) -> Result<void> {
            cpu_set_t set;
            CPU_ZERO(&set);
            sched_getaffinity(0, sizeof set, &set);
            for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
                if (CPU_ISSET(cpu, &set))
                    ran_on.push_back(cpu);
            }
            rig.shared.stop->request();
            return {};
        };
        std::thread([&] { run_worker(index, 3, rig.shared); }).join();
        EXPECT_EQ(ran_on, std::vector<unsigned>{listed[index % 2]}) << "thread " << index;
    }
}

}  // namespace
}  // namespace zol
