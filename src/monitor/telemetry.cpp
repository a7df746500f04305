/*
 * Collects counters from the hashing threads and events from the rest of the miner, and turns them
 * into snapshots. Hash counts only become rates when sample() feeds them to windows_, so it has to
 * be called regularly. The stall check works apart from that, on each slot's progress stamp and
 * running flag and on the pause state, without taking mutex_.
 */
#include "monitor/telemetry.hpp"

#include <algorithm>
#include <cctype>

namespace zol::monitor {

bool is_stale_rejection(std::string_view message) {
    std::string lower;
    lower.reserve(message.size());
    // tolower() is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    for (char c : message)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("stale") != std::string::npos;
}

Telemetry::Telemetry(RunFacts facts, Clock::time_point start)
    : facts_(std::move(facts)), start_(start), slots_(new ThreadSlot[kThreadCapacity]) {
    // Reads the member, as the parameter has been moved from. Pool mode gets its record at once,
    // so it shows as disconnected before the first connection.
    if (facts_.mode == "pool")
        pool_ = PoolFacts{};
    // A zero sample at the start time gives the windows a baseline.
    windows_.add(start, 0, {});
}

void Telemetry::thread_started(std::uint32_t thread, Clock::time_point now) {
    if (thread >= kThreadCapacity)
        return;
    ThreadSlot& slot = slots_[thread];
    // Stamped before running is released, so a stall check that sees the thread running does not
    // judge it by an older stamp.
    slot.progress.store(ticks(now), std::memory_order_relaxed);
    slot.running.store(true, std::memory_order_release);
    // Raises the count to the highest index plus one and never lowers it: after threads 0 and 3 it
    // is 4, and thread 1 leaves it so. A failed exchange reloads seen, and the loop ends if
    // another thread has already gone higher.
    std::uint32_t seen = seen_threads_.load(std::memory_order_relaxed);
    while (seen < thread + 1 &&
           !seen_threads_.compare_exchange_weak(seen, thread + 1, std::memory_order_acq_rel)) {
    }
    mining_started_.store(true, std::memory_order_relaxed);
}

void Telemetry::thread_stopped(std::uint32_t thread) {
    // The hash counter is kept, so totals carry on if the index starts again.
    if (thread < kThreadCapacity)
        slots_[thread].running.store(false, std::memory_order_release);
}

void Telemetry::batch_done(std::uint32_t thread, std::uint64_t hashes, Clock::time_point now) {
    if (thread >= kThreadCapacity)
        return;
    ThreadSlot& slot = slots_[thread];
    slot.hashes.fetch_add(hashes, std::memory_order_relaxed);
    slot.progress.store(ticks(now), std::memory_order_relaxed);
}

void Telemetry::job_mined(const JobFacts& job) {
    std::lock_guard lock(mutex_);
    job_ = job;
}

void Telemetry::share(ShareResult result, Clock::duration round_trip, bool answered) {
    std::lock_guard lock(mutex_);
    switch (result) {
        case ShareResult::Accepted:
            ++accepted_;
            break;
        case ShareResult::Rejected:
            ++rejected_;
            break;
        case ShareResult::Stale:
            ++stale_;
            break;
    }
    if (answered)
        latency_.observe(round_trip);
}

void Telemetry::block_found() {
    std::lock_guard lock(mutex_);
    ++blocks_found_;
}

void Telemetry::block_submitted(bool accepted) {
    std::lock_guard lock(mutex_);
    ++(accepted ? blocks_accepted_ : blocks_rejected_);
}

void Telemetry::pool_connected(std::string url, std::string dialect) {
    std::lock_guard lock(mutex_);
    if (!pool_)
        pool_ = PoolFacts{};
    // A filled url marks an earlier connection: the first call leaves the count at 0, the second
    // makes it 1.
    if (!pool_->url.empty())
        ++pool_->reconnections;
    pool_->connected = true;
    pool_->url = std::move(url);
    pool_->dialect = std::move(dialect);
}

void Telemetry::pool_disconnected() {
    std::lock_guard lock(mutex_);
    if (pool_)
        pool_->connected = false;
}

void Telemetry::huge_pages(std::uint64_t obtained, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    huge_pages_ = HugePageFacts{obtained, total};
}

void Telemetry::hashing_paused(bool paused, Clock::time_point now) {
    // Stored before the flag is cleared, so a stall check that sees the pause over also sees when
    // it ended.
    if (!paused)
        pause_ended_.store(ticks(now), std::memory_order_relaxed);
    paused_.store(paused, std::memory_order_release);
}

void Telemetry::randomx_built(std::string mode, double seconds) {
    std::lock_guard lock(mutex_);
    randomx_ = RandomXFacts{std::move(mode), seconds};
}

void Telemetry::sample(Clock::time_point now) {
    const std::uint32_t n = seen_threads();
    std::vector<std::uint64_t> threads(n);
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Each counter is read once, so the total equals the sum of the per-thread values even
        // while hashing goes on.
        threads[i] = slots_[i].hashes.load(std::memory_order_relaxed);
        total += threads[i];
    }
    std::lock_guard lock(mutex_);
    windows_.add(now, total, threads);
}

Snapshot Telemetry::snapshot(Clock::time_point now) const {
    Snapshot s;
    s.run = facts_;
    s.uptime_seconds = std::chrono::duration<double>(now - start_).count();
    const std::uint32_t n = seen_threads();
    std::lock_guard lock(mutex_);
    s.rates = windows_.total();
    s.highest_short = windows_.highest_short();
    s.threads.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        s.threads[i].rates = windows_.thread(i);
        // Read live, so hash totals may be ahead of the rates, which date from the last sample.
        s.threads[i].hashes = slots_[i].hashes.load(std::memory_order_relaxed);
        s.hashes += s.threads[i].hashes;
    }
    s.accepted = accepted_;
    s.rejected = rejected_;
    s.stale = stale_;
    s.latency = latency_;
    s.blocks_found = blocks_found_;
    s.blocks_accepted = blocks_accepted_;
    s.blocks_rejected = blocks_rejected_;
    s.pool = pool_;
    s.job = job_;
    s.randomx = randomx_;
    s.huge_pages = huge_pages_;
    s.history = windows_.history();
    return s;
}

std::optional<std::uint32_t> Telemetry::stalled_thread(Clock::time_point now,
                                                       Clock::duration limit) const {
    if (paused_.load(std::memory_order_acquire))
        return std::nullopt;
    const std::int64_t pause_end = pause_ended_.load(std::memory_order_relaxed);
    const std::uint32_t n = seen_threads();
    for (std::uint32_t i = 0; i < n; ++i) {
        const ThreadSlot& slot = slots_[i];
        if (!slot.running.load(std::memory_order_acquire))
            continue;
        // Time counts from the later of the last batch and the pause end. With a 60 s limit, a
        // batch at 100 s and a pause ending at 150 s, the thread is not stalled at 200 s, nor at
        // exactly 210 s, but is after that.
        const std::int64_t last =
            std::max(slot.progress.load(std::memory_order_relaxed), pause_end);
        if (ticks(now) - last > limit.count())
            return i;
    }
    return std::nullopt;
}

}  // namespace zol::monitor
