#pragma once
// The process-wide record of what the miner does, made once at start-up and
// handed to the modes, so that its totals and windows span every run (pool
// reconnections included). The hashing threads feed it with a few relaxed
// atomic operations per batch; everything else takes a mutex, which nothing
// holds for long. The console, the HTTP endpoint and the service manager
// read it through snapshots.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitor/hash_windows.hpp"
#include "monitor/latency_histogram.hpp"

namespace zol::monitor {

// The most hashing threads the record keeps counters for.
inline constexpr std::size_t kThreadCapacity = 1024;

enum class ShareResult { Accepted, Rejected, Stale };

// Whether a pool's rejection text says the share was stale.
bool is_stale_rejection(std::string_view message);

// Facts fixed for the whole process.
struct RunFacts {
    std::string mode;        // "pool" or "solo"
    unsigned intensity = 0;  // 0: chosen by the miner per algorithm (auto)
    std::string version;
};

struct PoolFacts {
    bool connected = false;
    std::string url;  // password masked
    std::string dialect;
    std::uint64_t reconnections = 0;  // connections after the first one
};

struct JobFacts {
    std::uint64_t height = 0;
    std::uint64_t difficulty = 0;
    std::string algorithm;  // e.g. "cryptonight-r", "randomx"
};

struct RandomXFacts {
    std::string mode;                    // "light" or "fast" (after a fallback: "light")
    double dataset_build_seconds = 0.0;  // the last build of the cache (and dataset)
};

struct HugePageFacts {
    std::uint64_t obtained = 0;
    std::uint64_t total = 0;
};

struct ThreadFacts {
    WindowRates rates;
    std::uint64_t hashes = 0;
};

// Everything the outputs show, at one moment.
struct Snapshot {
    RunFacts run;
    double uptime_seconds = 0.0;
    WindowRates rates;
    double highest_short = 0.0;
    std::uint64_t hashes = 0;
    std::vector<ThreadFacts> threads;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;  // rejected for another reason than staleness
    std::uint64_t stale = 0;
    LatencyHistogram latency;
    std::uint64_t blocks_found = 0;
    std::uint64_t blocks_accepted = 0;
    std::uint64_t blocks_rejected = 0;
    std::optional<PoolFacts> pool;  // pool mode only
    std::optional<JobFacts> job;    // once a job is mined
    std::optional<RandomXFacts> randomx;
    std::optional<HugePageFacts> huge_pages;
    std::vector<HistoryPoint> history;
};

class Telemetry {
  public:
    explicit Telemetry(RunFacts facts, Clock::time_point start = Clock::now());

    // --- hashing threads (lock-free) ---
    // A thread starts mining with a job, or has stopped.
    void thread_started(std::uint32_t thread, Clock::time_point now = Clock::now());
    void thread_stopped(std::uint32_t thread);
    // A thread finished a batch (or got past a wait that is not hashing).
    void batch_done(std::uint32_t thread, std::uint64_t hashes,
                    Clock::time_point now = Clock::now());

    // --- jobs and results ---
    void job_mined(const JobFacts& job);
    // A share's verdict and its round trip; `answered` is false when no
    // verdict came (the round trip then is not a latency).
    void share(ShareResult result, Clock::duration round_trip, bool answered = true);
    void block_found();
    void block_submitted(bool accepted);

    // --- pool connection ---
    void pool_connected(std::string url, std::string dialect);
    void pool_disconnected();

    // --- memory and RandomX ---
    void huge_pages(std::uint64_t obtained, std::uint64_t total);
    // While a RandomX seed change pauses the hashing threads, their waits are
    // not stalls.
    void hashing_paused(bool paused, Clock::time_point now = Clock::now());
    void randomx_built(std::string mode, double seconds);

    // --- the monitor thread ---
    // Takes a sample of the hash counters for the windows.
    void sample(Clock::time_point now = Clock::now());
    Snapshot snapshot(Clock::time_point now = Clock::now()) const;
    // A running thread that has not finished a batch for `limit` (pauses for
    // RandomX seed changes excepted), or nothing.
    std::optional<std::uint32_t> stalled_thread(Clock::time_point now, Clock::duration limit) const;
    // Whether a hashing thread has started on a job.
    bool mining_started() const { return mining_started_.load(std::memory_order_relaxed); }

  private:
    struct alignas(64) ThreadSlot {
        std::atomic<std::uint64_t> hashes{0};
        std::atomic<std::int64_t> progress{0};  // Clock ticks of the last batch end
        std::atomic<bool> running{false};
    };
    static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
    std::uint32_t seen_threads() const { return seen_threads_.load(std::memory_order_acquire); }

    const RunFacts facts_;
    const Clock::time_point start_;
    std::unique_ptr<ThreadSlot[]> slots_;
    std::atomic<std::uint32_t> seen_threads_{0};
    std::atomic<bool> mining_started_{false};
    std::atomic<bool> paused_{false};
    std::atomic<std::int64_t> pause_ended_{0};

    mutable std::mutex mutex_;
    HashWindows windows_;
    std::uint64_t accepted_ = 0;
    std::uint64_t rejected_ = 0;
    std::uint64_t stale_ = 0;
    LatencyHistogram latency_;
    std::uint64_t blocks_found_ = 0;
    std::uint64_t blocks_accepted_ = 0;
    std::uint64_t blocks_rejected_ = 0;
    std::optional<PoolFacts> pool_;
    std::optional<JobFacts> job_;
    std::optional<RandomXFacts> randomx_;
    std::optional<HugePageFacts> huge_pages_;
};

}  // namespace zol::monitor
