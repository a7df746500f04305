/*
 * Owns the RandomX cache or dataset and swaps its contents when the seed changes, while hashing
 * threads are kept out. create picks flags and allocates memory, falling back to light mode
 * without a dataset; set_seed then fills it. Hashers wrap their work in enter and leave: set_seed
 * closes this gate, waits until active_hashers_ is 0, rebuilds and opens it again with a new
 * generation_. rebuild_mutex_ admits one rebuild at a time and is taken before gate_mutex_, which
 * is held only for short state changes, so stop can get in during a build.
 */
#include "pow/randomx_context.hpp"

#include <fmt/format.h>
#include <randomx.h>

#include <algorithm>
#include <string>
#include <thread>

#include "crypto/randomx_aes.hpp"
#include "pow/dataset_builder.hpp"
#include "pow/randomx_jit_check.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/memory_info.hpp"

namespace zol {

namespace {

// With 256 units, one is about 8 MiB of dataset, which is also the most a thread still finishes
// after a stop.
constexpr unsigned kDatasetChunks = 256;  // work units of the dataset build
constexpr unsigned kProgressStep = 10;    // percent between progress lines
constexpr unsigned long kCacheMiB = 256;

randomx_flags as_flags(int bits) {
    return static_cast<randomx_flags>(bits);
}

bool same_bytes(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whether the system has `bytes` of reserved huge pages free. The library
// leaks a little when a large-page allocation of the cache fails, so the
// cache and dataset only try when the pages are there.
bool huge_pages_free(unsigned long long bytes) {
    return read_memory_info().huge_page_bytes_free() >= bytes;
}

// 2080: the dataset is one 64-byte item short of it.
unsigned long dataset_mib() {
    const unsigned long mib = 1024 * 1024;
    // Half a MiB is added so that the division rounds to the nearest; without it the missing item
    // would make this 2079.
    return (randomx_dataset_item_count() * RANDOMX_DATASET_ITEM_SIZE + mib / 2) / mib;
}

// The JIT check's outcome, once per process: the JIT either runs on this
// machine or it does not.
std::mutex jit_check_mutex;
std::optional<ChildCheck> jit_check_result;

}  // namespace

std::string_view randomx_mode_name(RandomXMode mode) {
    return mode == RandomXMode::Fast ? "fast" : "light";
}

RandomXContext::RandomXContext(RandomXOptions options) : options_(std::move(options)) {}

RandomXContext::~RandomXContext() {
    source_.reset();
    if (dataset_ != nullptr)
        randomx_release_dataset(dataset_);
    if (cache_ != nullptr)
        randomx_release_cache(cache_);
}

void RandomXContext::count_allocation(bool large) {
    large_page_total_.fetch_add(1, std::memory_order_relaxed);
    if (large)
        large_page_granted_.fetch_add(1, std::memory_order_relaxed);
}

randomx_cache* RandomXContext::allocate_cache() {
    randomx_cache* cache = nullptr;
    if (options_.large_pages && huge_pages_free(kCacheMiB * 1024 * 1024))
        cache = randomx_alloc_cache(as_flags(cache_flags_ | RANDOMX_FLAG_LARGE_PAGES));
    // Only the first attempt asks for large pages, so a cache present at this point has them.
    const bool large = cache != nullptr;
    if (cache == nullptr)
        cache = randomx_alloc_cache(as_flags(cache_flags_));
    if (cache != nullptr) {
        count_allocation(large);
        cache_large_ = large;
    }
    return cache;
}

// Runs before any machine exists (no seed was ever set), with the hashing
// threads held at the gate, so the flags and the cache may still change.
// Light mode checks on the cache, fast mode on the built dataset.
Result<void> RandomXContext::check_jit(std::span<const std::uint8_t> seed) {
    // Held through the check, so contexts that come at the same time wait for one outcome instead
    // of each running the check.
    std::lock_guard lock(jit_check_mutex);
    if (!jit_check_result) {
        jit_check_result = dataset_ != nullptr ? check_randomx_jit(dataset_, vm_flags_)
                                               : check_randomx_jit(cache_, vm_flags_);
    }
    if (jit_check_result->passed)
        return {};
    log::pow().warn("RandomX JIT cannot run on this machine ({}); hashing with the interpreter",
                    jit_check_result->reason);
    cache_flags_ &= ~RANDOMX_FLAG_JIT;
    vm_flags_ &= ~(RANDOMX_FLAG_JIT | RANDOMX_FLAG_SECURE);
    if (cache_ == nullptr)
        return {};  // fast mode: the machines read only the dataset
    // The flags of a cache are fixed when it is allocated, so the one with JIT has to be replaced.
    // Releasing it first avoids holding 256 MiB twice, and the counts drop here because
    // allocate_cache counts the new one.
    randomx_release_cache(cache_);
    large_page_total_.fetch_sub(1);
    if (cache_large_)
        large_page_granted_.fetch_sub(1);
    cache_ = allocate_cache();
    if (cache_ == nullptr)
        return make_error(fmt::format("Could not allocate the {} MiB RandomX cache", kCacheMiB));
    // The new cache is empty, so the seed that set_seed already put into the old one is computed
    // again.
    randomx_init_cache(cache_, seed.data(), seed.size());
    return {};
}

Result<std::shared_ptr<RandomXContext>> RandomXContext::create(RandomXOptions options) {
    std::shared_ptr<RandomXContext> context(new RandomXContext(std::move(options)));
    RandomXContext& c = *context;
    const RandomXOptions& o = c.options_;

    // randomx_get_flags tells what suits this processor. The result is split: the Argon2 choice
    // concerns only the cache fill, hardware AES only the machines, and the JIT bit goes to both.
    const int recommended = randomx_get_flags();
    c.cache_flags_ = recommended & (RANDOMX_FLAG_JIT | RANDOMX_FLAG_ARGON2);
    c.vm_flags_ = recommended & (RANDOMX_FLAG_HARD_AES | RANDOMX_FLAG_JIT);
    if (!o.jit) {
        c.cache_flags_ &= ~RANDOMX_FLAG_JIT;
        c.vm_flags_ &= ~RANDOMX_FLAG_JIT;
    } else if (o.secure_jit && (c.vm_flags_ & RANDOMX_FLAG_JIT) != 0) {
        c.vm_flags_ |= RANDOMX_FLAG_SECURE;
    }

    if (o.mode == RandomXMode::Fast) {
        const unsigned long mib = dataset_mib();
        if (!o.fail_dataset_allocation) {
            if (o.large_pages && huge_pages_free(mib * 1024 * 1024))
                c.dataset_ = randomx_alloc_dataset(RANDOMX_FLAG_LARGE_PAGES);
            const bool large = c.dataset_ != nullptr;
            if (c.dataset_ == nullptr) {
                c.dataset_ = randomx_alloc_dataset(RANDOMX_FLAG_DEFAULT);
                // Not yet touched: transparent huge pages spare the machines
                // most address translations where the system gives them.
                if (c.dataset_ != nullptr) {
                    rx::advise_transparent_huge_pages(
                        randomx_get_dataset_memory(c.dataset_),
                        randomx_dataset_item_count() * RANDOMX_DATASET_ITEM_SIZE);
                }
            }
            if (c.dataset_ != nullptr)
                c.count_allocation(large);
        }
        if (c.dataset_ == nullptr) {
            log::pow().warn(
                "Could not allocate the {} MiB RandomX dataset; falling back to light mode", mib);
        } else {
            // Unlike a missing dataset, a missing source fails create as a whole; the dataset is
            // then released by the context's destructor.
            auto source = rx::DatasetSource::allocate(o.large_pages);
            if (!source)
                return source.take_error();
            c.source_ = std::move(source).value();
            c.count_allocation(c.source_->large_pages());
            c.dataset_kernel_ = o.dataset_kernel.value_or(rx::best_dataset_kernel());
            c.mode_ = RandomXMode::Fast;
            // FULL_MEM makes the machines read the dataset rather than a cache; it is set, like
            // Fast mode, only when dataset and source both exist.
            c.vm_flags_ |= RANDOMX_FLAG_FULL_MEM;
        }
    }
    if (c.mode_ == RandomXMode::Light) {
        c.cache_ = c.allocate_cache();
        if (c.cache_ == nullptr)
            return make_error(
                fmt::format("Could not allocate the {} MiB RandomX cache", kCacheMiB));
    }

    // The text shows the flags before any JIT check, which waits for the first seed; a failed
    // check logs its own warning.
    log::pow().info("RandomX {} mode, {}", randomx_mode_name(c.mode_), c.describe_flags());
    return context;
}

bool RandomXContext::jit() const {
    return (vm_flags_ & RANDOMX_FLAG_JIT) != 0;
}

bool RandomXContext::secure_jit() const {
    return (vm_flags_ & RANDOMX_FLAG_JIT) != 0 && (vm_flags_ & RANDOMX_FLAG_SECURE) != 0;
}

bool RandomXContext::own_machine_for(int bits, std::optional<bool> own) const {
    const bool secure = (bits & RANDOMX_FLAG_SECURE) != 0;
    // The argument goes before the option, and the option before the default, which is to follow
    // the secure flag. A yes from these is not enough: without a dataset, JIT, hardware AES or
    // AES-NI the result is still false.
    return own.value_or(options_.own_machine.value_or(secure)) && dataset_ != nullptr &&
           (bits & RANDOMX_FLAG_JIT) != 0 && (bits & RANDOMX_FLAG_HARD_AES) != 0 &&
           crypto::rx::aes_ni_here();
}

crypto::rx::DatasetKernel RandomXContext::dataset_kernel() const {
    // With a source this reports what will run, not what was asked for: AVX-512 on a processor
    // without it comes back as the widest interpreting kernel.
    return source_ != nullptr ? source_->usable_kernel(dataset_kernel_) : dataset_kernel_;
}

std::string RandomXContext::describe_flags() const {
    const int vm_flags = vm_flags_;
    std::string text = (vm_flags & RANDOMX_FLAG_HARD_AES) != 0 ? "hardware AES" : "software AES";
    text += (vm_flags & RANDOMX_FLAG_JIT) == 0      ? ", interpreter"
            : (vm_flags & RANDOMX_FLAG_SECURE) != 0 ? ", JIT (secure)"
                                                    : ", JIT";
    if (own_machine_for(vm_flags, std::nullopt))
        text += ", own machine";
    if (source_ != nullptr) {
        text += source_->argon2_avx2() ? ", Argon2 AVX2" : ", Argon2 portable";
        text +=
            fmt::format(", dataset items {}", crypto::rx::dataset_kernel_name(dataset_kernel()));
        return text;
    }
    // RANDOMX_FLAG_ARGON2 is the AVX2 and SSSE3 bits together, so the first case means both are
    // set.
    switch (cache_flags_ & RANDOMX_FLAG_ARGON2) {
        case RANDOMX_FLAG_ARGON2:
            text += ", Argon2 AVX2+SSSE3";
            break;
        case RANDOMX_FLAG_ARGON2_AVX2:
            text += ", Argon2 AVX2";
            break;
        case RANDOMX_FLAG_ARGON2_SSSE3:
            text += ", Argon2 SSSE3";
            break;
        default:
            text += ", Argon2 portable";
            break;
    }
    return text;
}

LargePageCount RandomXContext::large_pages() const {
    return {large_page_granted_.load(std::memory_order_relaxed),
            large_page_total_.load(std::memory_order_relaxed)};
}

std::vector<std::uint8_t> RandomXContext::seed() const {
    std::lock_guard gate(gate_mutex_);
    return seed_;
}

std::chrono::duration<double> RandomXContext::last_rebuild_time() const {
    std::lock_guard gate(gate_mutex_);
    return last_rebuild_time_;
}

void RandomXContext::stop() {
    {
        std::lock_guard gate(gate_mutex_);
        // Set under the gate lock so that a thread in enter cannot test the old value and then
        // sleep through the notification.
        stopping_ = true;
    }
    gate_changed_.notify_all();
}

void RandomXContext::resume() {
    std::lock_guard gate(gate_mutex_);
    stopping_ = false;
}

std::optional<std::uint64_t> RandomXContext::enter(std::span<const std::uint8_t> seed) {
    std::unique_lock gate(gate_mutex_);
    // stopping_ ends the wait too, so a stop frees waiting threads even if the rebuild is still
    // running; they get nullopt below.
    gate_changed_.wait(gate, [this] { return !rebuild_pending_ || stopping_; });
    if (stopping_ || seed_.empty() || !same_bytes(seed_, seed))
        return std::nullopt;
    // From here a rebuild waits for this caller, so each successful enter needs exactly one leave;
    // an enter that gave nullopt needs none.
    ++active_hashers_;
    return generation_;
}

void RandomXContext::leave() {
    bool wake = false;
    {
        std::lock_guard gate(gate_mutex_);
        --active_hashers_;
        wake = active_hashers_ == 0 && rebuild_pending_;
    }
    if (wake)
        gate_changed_.notify_all();
}

Result<void> RandomXContext::set_seed(std::span<const std::uint8_t> seed) {
    if (seed.empty() || seed.size() > kMaxRandomXSeedSize) {
        return make_error(fmt::format("A RandomX seed has 1 to {} bytes, got {}",
                                      kMaxRandomXSeedSize, seed.size()));
    }
    std::lock_guard rebuilding(rebuild_mutex_);
    if (cache_ == nullptr && source_ == nullptr)
        return make_error(fmt::format("Could not allocate the {} MiB RandomX cache", kCacheMiB));
    bool first = false;
    {
        std::unique_lock gate(gate_mutex_);
        if (stopping_)
            return make_error("RandomX is stopping", ErrorKind::Stopped);
        // Tested after both locks are taken, so a second caller with the same seed finds the first
        // one's work done and returns at once.
        if (same_bytes(seed_, seed))
            return {};
        // Also true after a failed or stopped rebuild, as those clear seed_.
        first = seed_.empty();
        // New batches wait from here on; running ones finish first.
        rebuild_pending_ = true;
        // The wait lets go of gate_mutex_, which leave needs to lower the count. It does not look
        // at stopping_: the memory may not be changed while a batch reads it.
        gate_changed_.wait(gate, [this] { return active_hashers_ == 0; });
    }

    const auto start = std::chrono::steady_clock::now();
    // Opens the gate again after a failure. The empty seed_ makes enter refuse everyone until a
    // later set_seed succeeds, since the memory may be half written.
    const auto give_up = [this](Result<void> failed) {
        std::lock_guard gate(gate_mutex_);
        seed_.clear();
        ++generation_;
        rebuild_pending_ = false;
        gate_changed_.notify_all();
        return failed;
    };
    if (source_ != nullptr) {
        // The cache fill runs on one thread: the others meanwhile fault in
        // the dataset's untouched pages, so that the kernel's zeroing of them
        // leaves the item loop (what they do not reach, the items fault in).
        std::atomic<bool> cache_built{false};
        std::vector<std::jthread> faulting;
        if (first)
            faulting = fault_in_dataset(cache_built);
        try {
            source_->build(seed);
        } catch (const std::exception& e) {
            cache_built = true;
            return give_up(
                make_error(fmt::format("Could not build the RandomX cache: {}", e.what())));
        }
        // Ends the helpers at their next 2 MiB step. They are joined as this block closes, so none
        // of their zeroes can land on items that build_dataset writes later.
        cache_built = true;
    } else {
        randomx_init_cache(cache_, seed.data(), seed.size());
    }
    if (first && jit() && dataset_ == nullptr) {
        if (auto checked = check_jit(seed); !checked)
            return give_up(std::move(checked));
    }
    const bool built = dataset_ == nullptr || build_dataset();
    if (built && first && jit() && dataset_ != nullptr) {
        if (auto checked = check_jit(seed); !checked)
            return give_up(std::move(checked));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    {
        std::lock_guard gate(gate_mutex_);
        // A stopped build leaves some items unbuilt, so no seed is recorded and enter turns
        // callers away.
        if (built)
            seed_.assign(seed.begin(), seed.end());
        else
            seed_.clear();
        ++generation_;
        rebuild_pending_ = false;
        last_rebuild_time_ = took;
    }
    gate_changed_.notify_all();
    if (!built)
        return make_error("RandomX is stopping", ErrorKind::Stopped);

    const std::string prefix = to_hex(seed.first(std::min<std::size_t>(seed.size(), 8)));
    if (first) {
        log::pow().info("RandomX ready for seed {} ({} mode, built in {:.2f} s)", prefix,
                        randomx_mode_name(mode_), took.count());
    } else {
        log::pow().info("RandomX seed changed to {}, rebuilt in {:.2f} s", prefix, took.count());
    }
    return {};
}

std::vector<std::jthread> RandomXContext::fault_in_dataset(const std::atomic<bool>& stop) {
    std::vector<std::jthread> threads;
    if (dataset_ == nullptr)
        return threads;
    auto* memory = static_cast<std::uint8_t*>(randomx_get_dataset_memory(dataset_));
    const std::size_t bytes = randomx_dataset_item_count() * RANDOMX_DATASET_ITEM_SIZE;
    // The calling thread is busy with the cache, so one thread fewer is started; with
    // dataset_threads at 1 there are none, and the loop with its division never runs.
    const unsigned helpers = std::max(1u, options_.dataset_threads) - 1;
    for (unsigned i = 0; i < helpers; ++i) {
        // A range ends where the next begins, and the last one ends at `bytes`, so rounding leaves
        // no gap.
        const std::size_t from = bytes * i / helpers;
        const std::size_t to = bytes * (i + 1) / helpers;
        try {
            threads.emplace_back([&stop, at = memory + from, n = to - from] {
                rx::fault_in_for_writing(at, n, stop);
            });
        } catch (const std::system_error&) {
            break;  // the items fault in what is left
        }
    }
    return threads;
}

bool RandomXContext::build_dataset() {
    const unsigned long items = randomx_dataset_item_count();
    const unsigned threads = std::max(1u, options_.dataset_threads);
    log::pow().info("Building the RandomX dataset ({} MiB) with {} thread{}", dataset_mib(),
                    threads, threads == 1 ? "" : "s");
    const auto start = std::chrono::steady_clock::now();
    auto* memory = static_cast<std::uint8_t*>(randomx_get_dataset_memory(dataset_));

    std::atomic<unsigned> next_chunk{0};
    std::mutex progress_mutex;
    unsigned done_chunks = 0;
    unsigned reported = 0;
    const auto work = [&] {
        for (;;) {
            if (stopping_.load(std::memory_order_relaxed))
                return;
            const unsigned chunk = next_chunk.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= kDatasetChunks)
                return;
            // Multiplying before dividing spreads the remainder without gaps: with 34078719 items,
            // unit 0 covers items 0 to 133118 and unit 1 starts at 133119.
            const unsigned long first = items * chunk / kDatasetChunks;
            const unsigned long end = items * (chunk + 1) / kDatasetChunks;
            source_->build_items(dataset_kernel_, first, end - first,
                                 memory + first * RANDOMX_DATASET_ITEM_SIZE);

            // Held during the callback too, so progress comes in rising order and from one thread
            // at a time.
            std::lock_guard lock(progress_mutex);
            ++done_chunks;
            const unsigned percent = done_chunks * 100 / kDatasetChunks;
            while (reported + kProgressStep <= percent) {
                reported += kProgressStep;
                // The callback gets 100 as well, but the log line for it is left to the end, where
                // the time is known.
                if (reported < 100)
                    log::pow().info("RandomX dataset {}%", reported);
                if (options_.on_dataset_progress)
                    options_.on_dataset_progress(reported);
            }
        }
    };

    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the threads that did start share the work
        }
    }
    work();
    for (auto& helper : helpers)
        helper.join();

    // The helpers are joined, so the count can be read without the lock. It falls short only after
    // a stop; one that comes when every unit is done does not spoil the dataset.
    if (done_chunks < kDatasetChunks)
        return false;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    log::pow().info("RandomX dataset 100%, built in {:.1f} s", took.count());
    return true;
}

}  // namespace zol
