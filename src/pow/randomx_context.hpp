#pragma once
// The RandomX state shared by all hashing threads: the cache (light mode) or
// the cache and the dataset (fast mode) for the current seed, the flags the
// machines run with, and the seed changes.
//
// How the mining side drives it:
//   1. Create one context per run with RandomXContext::create, with
//      `dataset_threads` = the number of hashing threads (it allocates the
//      cache, and the dataset in fast mode; nothing is built yet). In fast
//      mode the cache is our own and the dataset items are computed by our
//      builder (dataset_builder.hpp); the machines read only the dataset.
//   2. When a job arrives, the place that receives jobs calls
//      set_seed(job seed) and then publishes the job to the hashing threads.
//      Jobs arrive in order there, so the seed never flips back to an older
//      job's. set_seed returns at once when the seed is current; otherwise it
//      pauses the hashing threads (running batches finish, new ones wait),
//      rebuilds the cache in place, then the dataset with `dataset_threads`
//      threads (the calling one and helpers it starts, while the hashing
//      threads wait, so the same cores do the work), logs one INFO line and
//      lets the threads go on. It blocks for the rebuild, 1-2 s in light mode
//      and tens of seconds in fast mode, so call it on a thread that may
//      block (not one that must answer a peer).
//   3. Each hashing thread owns one RandomXHasher (randomx_hasher.hpp) made
//      from the context, and passes its job's seed with every batch. A batch
//      whose seed is not the current one is not hashed (HashOutcome::StaleSeed):
//      the thread then takes the newest job.
//   4. On shutdown call stop(): a dataset build ends early and paused threads
//      are let go.
//
// The cache and dataset are rebuilt in place rather than replaced, so fast
// mode never holds two datasets. Each rebuild bumps a generation number; a
// hasher that sees a new generation re-points its machine at the rebuilt
// memory before hashing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pow/randomx_options.hpp"
#include "utils/result.hpp"

struct randomx_cache;
struct randomx_dataset;

namespace zol {

namespace rx {
class DatasetSource;
}

// Longest seed (RandomX key) accepted; block seeds are 32 bytes.
inline constexpr std::size_t kMaxRandomXSeedSize = 64;

// How many of the context's allocations (cache, dataset, machines) got large pages.
struct LargePageCount {
    unsigned granted = 0;
    unsigned total = 0;
};

class RandomXHasher;

class RandomXContext {
  public:
    // Allocates the cache (and the dataset in fast mode; falls back to light
    // mode with a WARN line when it cannot be had) and logs one INFO line with
    // the mode and flags. Fails only when the cache cannot be allocated.
    static Result<std::shared_ptr<RandomXContext>> create(RandomXOptions options);

    ~RandomXContext();
    RandomXContext(const RandomXContext&) = delete;
    RandomXContext& operator=(const RandomXContext&) = delete;

    // Makes `seed` (1 to kMaxRandomXSeedSize bytes) the current seed, as
    // described above. Safe from any thread; concurrent calls run one after
    // the other. With the JIT, the first call checks in a child process (once
    // per process) that the library's JIT runs here; if it does not, the
    // machines use the interpreter and one WARN line says so.
    Result<void> set_seed(std::span<const std::uint8_t> seed);

    // For shutdown: ends a dataset build early (that set_seed fails and the
    // seed becomes unset), lets paused hashing threads go, and makes every
    // later batch return StaleSeed and every later set_seed fail.
    void stop();
    // Undoes `stop` for a new connection of the same run: the cache (and
    // dataset) of the current seed is used again as it is; a build that the
    // stop cut short left no seed, so the next set_seed builds again.
    void resume();

    // The current seed; empty before the first set_seed succeeds.
    std::vector<std::uint8_t> seed() const;

    // The mode in use: Light after a fast-mode fallback.
    RandomXMode mode() const { return mode_; }
    // Whether the machines run the JIT (false when switched off or when it
    // cannot run here); whether its code pages are kept W^X.
    bool jit() const;
    bool secure_jit() const;
    // The flags the machines are created with, as randomx_flags bits
    // (without the large-page flag).
    int vm_flags() const { return vm_flags_.load(); }
    // Human-readable flags, e.g. "hardware AES, JIT (secure), Argon2 AVX2+SSSE3".
    std::string describe_flags() const;
    // Fast mode: how the dataset items are computed (the kernel asked for
    // where it can run, else the widest interpreting one).
    crypto::rx::DatasetKernel dataset_kernel() const;
    // What got large pages so far (machines are counted when created).
    LargePageCount large_pages() const;
    // Duration of the last rebuild (cache and dataset).
    std::chrono::duration<double> last_rebuild_time() const;

  private:
    friend class RandomXHasher;

    explicit RandomXContext(RandomXOptions options);

    // A hashing thread's permission to use the memory: held for one batch.
    // Entering waits while a rebuild is pending; it fails when `seed` is not
    // the current seed.
    std::optional<std::uint64_t> enter(std::span<const std::uint8_t> seed);
    void leave();

    randomx_cache* allocate_cache();
    Result<void> check_jit(std::span<const std::uint8_t> seed);
    // Fast mode, before the first build: dataset_threads - 1 threads that
    // fault in the dataset's pages until `stop` is set (joined on destruction).
    std::vector<std::jthread> fault_in_dataset(const std::atomic<bool>& stop);
    // Fills the dataset from the cache with `dataset_threads` threads, the
    // calling one included; false when stopped.
    bool build_dataset();
    void count_allocation(bool large);
    // Whether a machine made with flags `bits` is our own (see
    // RandomXOptions::own_machine); `own`, when given, overrides that option.
    bool own_machine_for(int bits, std::optional<bool> own) const;

    // Fixed once create() returns, except that the first set_seed may turn
    // the JIT off and replace the cache (before any machine exists).
    const RandomXOptions options_;
    RandomXMode mode_ = RandomXMode::Light;
    std::atomic<int> vm_flags_{0};
    std::atomic<int> cache_flags_{0};
    // Light mode: the library's cache. Fast mode: the library's dataset,
    // filled from our own cache and programs (source_).
    randomx_cache* cache_ = nullptr;
    bool cache_large_ = false;
    randomx_dataset* dataset_ = nullptr;
    std::unique_ptr<rx::DatasetSource> source_;
    crypto::rx::DatasetKernel dataset_kernel_ = crypto::rx::DatasetKernel::Portable;

    // Serialises set_seed callers.
    std::mutex rebuild_mutex_;

    // The gate between hashing threads and rebuilds. Guarded by gate_mutex_.
    mutable std::mutex gate_mutex_;
    std::condition_variable gate_changed_;
    unsigned active_hashers_ = 0;
    bool rebuild_pending_ = false;
    std::vector<std::uint8_t> seed_;
    std::uint64_t generation_ = 0;
    std::chrono::duration<double> last_rebuild_time_{0};

    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> large_page_granted_{0};
    std::atomic<unsigned> large_page_total_{0};
};

}  // namespace zol
