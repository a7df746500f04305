#pragma once
// How a run's hashing threads are laid out, from the miner's options.

#include <cstdint>
#include <vector>

#include "cli/miner_config.hpp"

namespace zol {

struct ThreadPlan {
    std::uint64_t count = 1;     // hashing threads
    std::uint32_t lanes = 1;     // CryptoNight hashes in flight per thread (1 to 5)
    std::vector<unsigned> cpus;  // thread i runs on cpus[i % size]; empty: not pinned
};

// Threads from `threads` (0: sized from the processors and caches, with one
// scratchpad per hash in flight), hashes in flight from `intensity`, and the
// processors of `cpu_affinity` in the order listed. Expects a validated config.
ThreadPlan plan_threads(const MinerConfig& config);

}  // namespace zol
