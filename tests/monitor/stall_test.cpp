// The stall watchdog: the record's rule, a real hashing thread whose hasher
// blocks, and the exit it leads to.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "main/startup.hpp"
#include "mining/worker.hpp"
#include "monitor/monitor_thread.hpp"
#include "monitor/telemetry.hpp"
#include "support/test_jobs.hpp"

namespace zol::monitor {
namespace {

using namespace std::chrono_literals;

// Every call gets its time as an argument, so minutes of mining are checked without sleeping. With
// a limit of 60 s, thread 0 has been idle for 59 s at the first check and for 61 s at the second.
TEST(StallRule, OnlyARunningThreadWithoutProgressBeyondTheLimitStalls) {
    const Clock::time_point t0 = Clock::now();
    Telemetry record({"pool", 1, "test"}, t0);
    record.thread_started(0, t0);
    record.thread_started(1, t0);
    record.batch_done(1, 10, t0 + 50s);

    EXPECT_EQ(record.stalled_thread(t0 + 59s, 60s), std::nullopt);
    EXPECT_EQ(record.stalled_thread(t0 + 61s, 60s), 0u) << "thread 0 finished nothing";
    record.batch_done(0, 10, t0 + 61s);
    // Thread 0 finished a batch at 61 s and has been idle for 50 s, while thread 1 has been idle
    // for 61 s, so the answer moves to thread 1.
    EXPECT_EQ(record.stalled_thread(t0 + 111s, 60s), 1u) << "thread 1's last batch was at 50 s";

    record.hashing_paused(true, t0 + 111s);
    EXPECT_EQ(record.stalled_thread(t0 + 300s, 60s), std::nullopt) << "a seed change pauses all";
    record.hashing_paused(false, t0 + 300s);
    // Idle time restarts at 300 s, when the pause ends, so only 59 s count here. Measured from the
    // last batches, both threads would be far over the limit.
    EXPECT_EQ(record.stalled_thread(t0 + 359s, 60s), std::nullopt) << "counted from the pause end";

    record.thread_stopped(0);
    record.thread_stopped(1);
    EXPECT_EQ(record.stalled_thread(t0 + 1h, 60s), std::nullopt) << "stopped threads never stall";
}

// Hashes instantly, except the hasher made second, which blocks in its first
// batch until released and tells which thread it blocks (thread i's first
// nonce is i).
struct Blocking {
    std::mutex mutex;
    std::condition_variable released_cv;
    // Guarded by the mutex and never set back, so a release that comes before the hasher starts
    // waiting is not lost.
    bool released = false;
    std::atomic<int> made{0};
    // A promise takes one value only. That holds because a single hasher is told to block, and it
    // blocks once.
    std::promise<std::uint32_t> blocked_thread;

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        released_cv.notify_all();
    }
};

class BlockingHasher final : public PowHasher {
  public:
    BlockingHasher(Blocking& b, bool blocks) : b_(b), blocks_(blocks) {}
    Result<void> hash_batch(const HashingBlob&, std::uint32_t first, std::uint32_t,
                            std::span<Hash> out, std::uint64_t) override {
        // The largest possible hash value, which misses the rig's difficulty of 1,000,000, so no
        // batch yields a result.
        for (Hash& h : out)
            h.fill(0xff);
        if (blocks_) {
            blocks_ = false;
            // Set before the wait, so the test learns the thread's number while that thread is
            // still blocked.
            b_.blocked_thread.set_value(first);
            std::unique_lock lock(b_.mutex);
            b_.released_cv.wait(lock, [&] { return b_.released; });
        } else {
            std::this_thread::sleep_for(1ms);
        }
        return {};
    }

  private:
    // Only a reference, so the Blocking object must outlive every hasher that uses it.
    Blocking& b_;
    bool blocks_;
};

// The hasher factory captures this, so the rig must outlive the worker threads. The tests declare
// the rig first and the workers after it, which destroys them in the right order.
struct StallRig {
    Blocking blocking;
    std::shared_ptr<Telemetry> telemetry = std::make_shared<Telemetry>(RunFacts{"pool", 1, "t"});
    WorkerShared shared;

    StallRig() {
        auto job = std::make_shared<MiningJob>();
        job->blob = test::hashing_blob(8);
        job->major_version = 8;
        job->height = 1;
        job->target_difficulty = 1'000'000;
        job->engine = std::make_shared<const test::StubEngine>(8);
        shared.jobs = std::make_shared<JobSlot>(job);
        shared.stop = std::make_shared<RunStop>();
        shared.total_hashes = std::make_shared<std::atomic<std::uint64_t>>(0);
        shared.sink = std::make_shared<NullSink>();
        shared.limits = {10ms, 4};
        shared.telemetry = telemetry;
        shared.make_hasher = [this](const PowEngine&, std::uint32_t, std::unique_ptr<PowHasher>) {
            // The counter is atomic and equals 2 for exactly one call, so one hasher blocks even
            // if several threads make theirs at the same moment.
            return std::make_unique<BlockingHasher>(blocking, ++blocking.made == 2);
        };
    }

    struct NullSink final : MiningSink {
        void found(const MiningResult&) override {}
        void hash_failed(std::uint32_t, const Error&) override {}
    };
};

TEST(StallWatchdog, NamesTheHashingThreadWhoseHasherBlocks) {
    StallRig rig;
    WorkerThreads workers(rig.shared);
    ASSERT_TRUE(workers.start(2).ok());
    auto blocked = rig.blocking.blocked_thread.get_future();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    const std::uint32_t expected = blocked.get();

    std::promise<std::uint32_t> reported;
    std::atomic<int> calls{0};
    {
        MonitorThread watcher(rig.telemetry, {20ms, 300ms, 1h}, nullptr, [&](std::uint32_t thread) {
            // Only the first report fills the promise, since a second set_value would throw. Later
            // calls still raise the counter, which is how a repeated report would show up.
            if (calls++ == 0)
                reported.set_value(thread);
        });
        auto stall = reported.get_future();
        ASSERT_EQ(stall.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(stall.get(), expected);
        // Keeps the watcher running after its first report, to give a wrong second one time to
        // arrive.
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(calls.load(), 1) << "reported once";
    const Snapshot after = rig.telemetry->snapshot();
    EXPECT_GT(after.hashes, 0u) << "the other thread went on hashing";
    ASSERT_TRUE(after.job.has_value());
    EXPECT_EQ(after.job->algorithm, "cryptonight/2");
    EXPECT_EQ(after.job->difficulty, 1'000'000u);
    // The blocked hasher waits for this release and does not look at the stop request, so without
    // it workers.wait() would never return.
    rig.blocking.release();
    rig.shared.stop->request();
    EXPECT_TRUE(workers.wait().ok());
}

TEST(StallWatchdogDeathTest, EndsTheProcessWithStatusOneNamingTheThread) {
    // The threadsafe style runs the test binary anew for the child process instead of continuing
    // from a plain fork, which suits a body that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes 9 (workers did not start) and 8 (no stall exit within 20 s) differ from the
    // expected 1, so both fail the test. The expected text is a regular expression: [01] matches
    // either thread number, because either thread may get the hasher that blocks, and 0.3 s is the
    // 300 ms limit.
    EXPECT_EXIT(
        {
            StallRig rig;
            WorkerThreads workers(rig.shared);
            if (!workers.start(2).ok())
                std::_Exit(9);
            const auto notifier = std::make_shared<const ServiceNotifier>();
            MonitorThread watcher(
                rig.telemetry, {20ms, 300ms, 1h}, notifier,
                [notifier](std::uint32_t thread) { end_stalled_run(thread, 300ms, *notifier); });
            std::this_thread::sleep_for(20s);
            std::_Exit(8);
        },
        testing::ExitedWithCode(1),
        "Error: \"Mining thread [01] has not finished a batch for 0.3 s while a job was there\"");
}

}  // namespace
}  // namespace zol::monitor
