#pragma once
// A unit of work as the hashing threads see it, and the slot through which a
// mode publishes it. A job is immutable once made: everything a thread needs
// to hash it and to report a result travels together, so a result always
// carries the job it was hashed for.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pow/pow_engine.hpp"
#include "utils/result.hpp"

namespace zol {

struct MiningJob {
    HashingBlob blob;  // the decoded hashing blob
    std::uint64_t height = 0;
    // What a result must meet: the network difficulty in solo mode, the share
    // difficulty in pool mode.
    std::uint64_t target_difficulty = 0;
    // Pools that send a target: a result's hash must have its last 8 bytes
    // (little-endian) below this bound instead of meeting the difficulty.
    std::optional<std::uint64_t> share_bound;
    // The major version whose algorithm hashes the job: byte 0 of the blob,
    // or the version of the algorithm the pool named.
    std::uint8_t major_version = 0;
    // The pool owns the nonce's top byte (blob byte 42, NiceHash mode):
    // threads search only the other 24 bits and keep that byte.
    bool pool_nonce_byte = false;
    // The mode's name for the job: the block template blob (hex) in solo
    // mode, the pool's job id in pool mode.
    std::string identity;
    // Key of the RandomX hash (major versions 12 and above).
    std::optional<std::array<std::uint8_t, 32>> seed_hash;
    // The engine for `major_version`, shared by the jobs of that version.
    std::shared_ptr<const PowEngine> engine;
    // Shown in the statistics report (pool mode only; 0 in solo mode).
    std::uint64_t network_difficulty = 0;
    std::uint64_t network_hashrate = 0;
    // Pool mode: which connection of the run the job came from (its shares
    // go to that connection only).
    std::uint64_t origin = 0;

    // Whether a hash is a result of this job.
    bool met_by(const Hash& hash) const;
};

// A job of a decoded blob, hashed with the algorithm of `algorithm_version`
// when given and of the blob's major version otherwise. Its engine and
// RandomX seed are the job source's to add (JobIntake takes the engine).
MiningJob make_mining_job(HashingBlob blob, std::uint64_t height, std::uint64_t target_difficulty,
                          std::string identity,
                          std::optional<std::uint8_t> algorithm_version = std::nullopt);

// The current job of a run. One writer (the mode's job source) publishes whole
// jobs; hashing threads look at the generation once per batch and take a
// snapshot only when it moved. The slot may be empty (a pool run between
// connections): threads then wait for the next publication.
class JobSlot {
  public:
    explicit JobSlot(std::shared_ptr<const MiningJob> first = nullptr) : job_(std::move(first)) {}

    // Publishes `job` (null: no job) and wakes the threads waiting for one.
    void publish(std::shared_ptr<const MiningJob> job) {
        {
            std::lock_guard lock(mutex_);
            job_ = std::move(job);
            generation_.fetch_add(1, std::memory_order_release);
        }
        published_.notify_all();
    }

    std::shared_ptr<const MiningJob> current() const {
        std::lock_guard lock(mutex_);
        return job_;
    }

    // Moves on every publish.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    // Waits until the generation is no longer `seen`, `wake_all` is called
    // or `limit` passes, whichever comes first.
    template <class Rep, class Period>
    void wait_for_publish(std::uint64_t seen, std::chrono::duration<Rep, Period> limit) const {
        std::unique_lock lock(mutex_);
        published_.wait_for(lock, limit, [&] {
            return woken_ || generation_.load(std::memory_order_relaxed) != seen;
        });
    }

    // Ends every wait for good (the run stops).
    void wake_all() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        published_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable published_;
    std::shared_ptr<const MiningJob> job_;
    std::atomic<std::uint64_t> generation_{0};
    bool woken_ = false;
};

}  // namespace zol
