#pragma once
// How a run's hashing threads are laid out, from the miner's options.

#include <cstdint>
#include <memory>
#include <vector>

#include "cli/miner_config.hpp"
#include "mining/intensity_tuner.hpp"

namespace zol {

struct ThreadPlan {
    std::uint64_t count = 1;  // hashing threads
    // CryptoNight hashes in flight per thread (1 to 5) of a fixed intensity;
    // with a tuner, what the tuner's choice replaces (1).
    std::uint32_t lanes = 1;
    std::vector<unsigned> cpus;             // thread i runs on cpus[i % size]; empty: not pinned
    std::shared_ptr<IntensityTuner> tuner;  // `--intensity auto`; else none
};

// Threads from `threads` (0: sized from the processors and caches, with one
// scratchpad per hash in flight, one per thread for auto), hashes in flight
// from `intensity` or, for auto, a tuner with `tuning`'s durations that keeps
// its choices in the intensity cache of the user's cache directory, and the
// processors of `cpu_affinity` in the order listed. Expects a validated config.
ThreadPlan plan_threads(const MinerConfig& config, const TunerTimings& tuning = {});

}  // namespace zol
