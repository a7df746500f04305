#pragma once
// The hashing threads of a run, the same for both modes. Each thread mines
// the slot's current job: it hashes small, time-bounded batches of nonces
// from its own residue class (thread i of n tries i, i + n, i + 2n, ...; the
// classes restart with every job, so no nonce of a job is hashed twice before
// the 32-bit nonces wrap), counts its hashes, honours the stop flag, follows
// new jobs, and hands every hash that meets the job's target, with that job,
// to the mode's sink.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/scratchpad.hpp"
#include "mining/intensity_tuner.hpp"
#include "mining/mining_job.hpp"
#include "monitor/telemetry.hpp"
#include "pow/pow_engine.hpp"
#include "utils/result.hpp"
#include "utils/run_stop.hpp"

namespace zol {

// A hash that met its job's target.
struct MiningResult {
    std::shared_ptr<const MiningJob> job;  // the job that was hashed
    std::uint32_t nonce = 0;
    Hash hash{};
    std::uint32_t thread = 0;
};

// What a mode does with its threads' results and how it words their events.
// Called on the hashing threads, concurrently.
class MiningSink {
  public:
    virtual ~MiningSink() = default;
    // A result that meets its job's target. May block (pool mode waits for
    // the pool's verdict).
    virtual void found(const MiningResult& result) = 0;
    // The thread cannot hash its job and ends.
    virtual void hash_failed(std::uint32_t thread, const Error& error) = 0;
    virtual void started(std::uint32_t /*thread*/) {}
    virtual void stopped(std::uint32_t /*thread*/) {}
    // The thread has searched all of the job's nonces that are left to it
    // (the pool owns the nonce's top byte) and waits for the next job.
    virtual void nonces_exhausted(std::uint32_t /*thread*/,
                                  const std::shared_ptr<const MiningJob>& /*job*/) {}
    // The thread moves from `previous` to `next`.
    virtual void switched(std::uint32_t /*thread*/, const MiningJob& /*previous*/,
                          const MiningJob& /*next*/) {}
};

struct WorkerLimits {
    // A batch is sized to take about this long, so that stops and new jobs
    // are noticed promptly whatever the algorithm's speed.
    std::chrono::milliseconds batch_time{100};
    std::uint32_t max_batch = 64;  // nonces per batch at most
};

// What every hashing thread of a run shares.
struct WorkerShared {
    std::shared_ptr<JobSlot> jobs;
    std::shared_ptr<RunStop> stop;  // the threads end once the run stops
    std::shared_ptr<std::atomic<std::uint64_t>> total_hashes;
    std::shared_ptr<MiningSink> sink;
    WorkerLimits limits{};
    std::uint32_t lanes = 1;  // hashes in flight per thread
    // With a tuner (`--intensity auto`) the tuner gives the CryptoNight
    // hashes in flight instead of `lanes`, and is told the rate of every batch.
    std::shared_ptr<IntensityTuner> tuner{};
    // Thread i pins itself to cpus[i % cpus.size()] when it starts (more
    // threads than processors wrap around); empty: no thread is pinned.
    std::vector<unsigned> cpus{};
    // The hasher for a job's engine, replacing the thread's hasher until now
    // (null at first; the engine may take its memory over); tests put a
    // scripted one here.
    using HasherMaker = std::function<std::unique_ptr<PowHasher>(
        const PowEngine&, std::uint32_t lanes, std::unique_ptr<PowHasher> replaced)>;
    HasherMaker make_hasher = [](const PowEngine& engine, std::uint32_t lanes,
                                 std::unique_ptr<PowHasher> replaced) {
        return engine.make_hasher(lanes, std::move(replaced));
    };
    // How the scratchpads got their pages; tests inject a report.
    std::function<crypto::HugePageReport()> huge_pages = [] { return crypto::huge_page_report(); };
    // Threads that have made their first CryptoNight hasher: the last of them
    // logs the huge-page line, once for these threads.
    std::shared_ptr<std::atomic<std::uint32_t>> hashers_ready =
        std::make_shared<std::atomic<std::uint32_t>>(0);
    // The process's record: each thread reports its start and stop, every
    // batch, the jobs it takes and the huge-page outcome. May be null.
    std::shared_ptr<monitor::Telemetry> telemetry{};
};

// Why a hashing thread ended.
struct WorkerEnd {
    std::optional<Error> failure;  // none: ended because the run stopped
};

// The body of hashing thread `index` of `thread_count`. It pins itself when
// `shared.cpus` lists processors. Once every thread has made its CryptoNight
// hasher (and so allocated its scratchpads), the last one logs the huge-page
// line: INFO, or WARN with the command that reserves pages when none got any.
WorkerEnd run_worker(std::uint32_t index, std::uint32_t thread_count, const WorkerShared& shared);

// The most hashing threads a run starts.
inline constexpr std::uint64_t kMaxMiningThreads = 1024;

// The hashing threads of one run.
class WorkerThreads {
  public:
    explicit WorkerThreads(WorkerShared shared) : shared_(std::move(shared)) {}
    ~WorkerThreads();  // stops and joins threads still running
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Called on the last thread to end, whatever ended it. Set before `start`.
    void on_all_ended(std::function<void()> observer) { on_all_ended_ = std::move(observer); }

    // Starts `count` threads. Fails, with nothing left running, when the
    // count cannot be honoured or a thread cannot be created.
    Result<void> start(std::uint64_t count);

    // Whether threads were started and every one of them has ended.
    bool all_ended() const { return !threads_.empty() && live_.load() == 0; }

    // Waits until every thread has ended, then stops the run so that its
    // tasks end too. Fails when every thread ended on its own rather than
    // because the run stopped: "Every mining thread has stopped: {why}".
    Result<void> wait();

  private:
    void stop_and_join();

    WorkerShared shared_;
    std::vector<std::thread> threads_;
    std::vector<WorkerEnd> ends_;
    std::atomic<std::uint32_t> live_{0};
    std::function<void()> on_all_ended_;
};

}  // namespace zol
