#pragma once
// How a RandomX context is set up: memory mode, JIT choice, large pages and
// the threads that build the fast-mode dataset.

#include <functional>
#include <optional>
#include <string_view>

#include "crypto/dataset_kernel.hpp"

namespace zol {

enum class RandomXMode {
    Light,  // one 256 MiB cache shared by all threads; each hash computes dataset items
    Fast,   // one 2080 MiB dataset shared by all threads, built from the cache
            // (our own cache and builder: dataset_builder.hpp)
};

// "light" or "fast".
std::string_view randomx_mode_name(RandomXMode mode);

struct RandomXOptions {
    // Fast mode falls back to light mode (with one WARN line) when the dataset
    // cannot be allocated.
    RandomXMode mode = RandomXMode::Light;

    // false hashes with the interpreter even where the library's JIT would run.
    bool jit = true;

    // With the JIT: keep its code pages never writable and executable at once
    // (the library then switches them between writable and executable around
    // every program it compiles, 8 per hash). That cost about 23 % of the
    // hash rate here, in fast and in light mode (`zol-hash --bench --variant
    // rx --jit compare`), so it is a choice, off by default: without it the
    // JIT's code pages stay writable and executable while the machine lives.
    bool secure_jit = false;

    // Which machine hashes in fast mode with the JIT and AES-NI: true, our
    // own (randomx_vm.hpp) reading the dataset; false, the library's; unset,
    // ours only where the JIT must keep its pages never writable and
    // executable at once (`secure_jit`). Ours is W^X by construction (two
    // views of one memory, no protection change per program), so it serves
    // that choice at the plain JIT's rate, where the library's W^X JIT pays
    // for two protection changes per program; for the plain JIT the library's
    // machine stays, as ours is not faster than it yet (0.86-0.96 of it in
    // alternating runs here). Elsewhere the library's machine hashes.
    std::optional<bool> own_machine;

    // Try large pages first for the cache, the dataset and every machine's
    // scratchpad; whatever the system cannot back with them is allocated
    // normally, silently (see RandomXContext::large_pages()).
    bool large_pages = true;

    // Threads that build the fast-mode dataset: the number of hashing
    // threads, which wait while it is built. At least 1.
    unsigned dataset_threads = 1;

    // Called with 10, 20, ... 100 while the dataset is built, one call at a
    // time, from the threads that build it. May be empty.
    std::function<void(unsigned percent)> on_dataset_progress;

    // Told when a seed change is about to pause the hashing threads (true)
    // and when they go on again (false). May be empty.
    std::function<void(bool paused)> on_pause;
    // Told after each rebuild with the mode in use and how long it took.
    // May be empty.
    std::function<void(RandomXMode mode, double seconds)> on_rebuilt;

    // Fast mode: how the dataset items are computed; none picks
    // rx::best_dataset_kernel() (tests and benchmarks choose).
    std::optional<crypto::rx::DatasetKernel> dataset_kernel;

    // For tests: behave as if the dataset could not be allocated.
    bool fail_dataset_allocation = false;
};

}  // namespace zol
