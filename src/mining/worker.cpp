#include "mining/worker.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "crypto/cn_variant.hpp"
#include "crypto/cryptonight.hpp"
#include "crypto/huge_page_text.hpp"
#include "utils/cpu_affinity.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

using Clock = std::chrono::steady_clock;

// Nonces left to the miner when the pool owns their top byte.
constexpr std::uint64_t kPoolNonceSpan = std::uint64_t{1} << 24;
// The longest wait of a thread without work before it looks at the run's stop
// again (a stop also wakes it through the slot).
constexpr std::chrono::milliseconds kJobWait{100};

// The nonce's top byte as the job's blob holds it (byte 42).
std::uint32_t pool_nonce_base(const MiningJob& job) {
    return static_cast<std::uint32_t>(job.blob.nonce_top_byte()) << 24;
}

// The next batch size: doubled while batches are quick, halved when one took
// too long, always a multiple of what the hasher likes and within the limits.
std::uint32_t next_batch_size(std::uint32_t size, Clock::duration took, const WorkerLimits& limits,
                              std::uint32_t unit) {
    if (took < limits.batch_time / 2)
        size *= 2;
    else if (took > limits.batch_time)
        size /= 2;
    const std::uint32_t cap = std::max(limits.max_batch / unit, 1u) * unit;
    size = std::clamp(size, unit, cap);
    return size / unit * unit;
}

void pin(std::uint32_t index, const std::vector<unsigned>& cpus) {
    if (cpus.empty())
        return;
    const unsigned cpu = cpus[index % cpus.size()];
    if (auto pinned = pin_current_thread(cpu); !pinned) {
        log::mining().warn("Mining thread {} not pinned to processor {}: {}", index, cpu,
                           pinned.error().message);
    }
}

// "cryptonight/0" .. "cryptonight/r", or "randomx".
std::string algorithm_label(const MiningJob& job) {
    if (job.engine && job.engine->algorithm() == Algorithm::RandomX)
        return "randomx";
    switch (crypto::cn_variant_for_major_version(job.major_version)) {
        case crypto::CnVariant::V0:
            return "cryptonight/0";
        case crypto::CnVariant::V1:
            return "cryptonight/1";
        case crypto::CnVariant::V2:
            return "cryptonight/2";
        case crypto::CnVariant::R:
            break;
    }
    return "cryptonight/r";
}

void log_huge_pages(const WorkerShared& shared, std::uint32_t thread_count) {
    // A tuned run may settle on any intensity: enough pages for the highest.
    const std::size_t lanes = shared.tuner ? crypto::kMaxLanes : shared.lanes;
    const crypto::HugePageReport report = shared.huge_pages();
    const std::size_t wanted = static_cast<std::size_t>(thread_count) * lanes;
    if (shared.telemetry)
        shared.telemetry->huge_pages(report.reserved + report.transparent, wanted);
    const auto line = crypto::huge_page_line(report, wanted);
    if (line.warning)
        log::mining().warn("{}", line.text);
    else
        log::mining().info("{}", line.text);
}

static_assert(kMaxMiningThreads <= monitor::kThreadCapacity,
              "the telemetry record holds counters for every hashing thread");

}  // namespace

WorkerEnd run_worker(std::uint32_t index, std::uint32_t thread_count, const WorkerShared& shared) {
    MiningSink& sink = *shared.sink;
    const std::uint32_t stride = thread_count == 0 ? 1 : thread_count;
    pin(index, shared.cpus);
    sink.started(index);
    monitor::Telemetry* const telemetry = shared.telemetry.get();
    if (telemetry)
        telemetry->thread_started(index);
    // However the thread ends, the record no longer waits for its batches.
    struct Stopped {
        monitor::Telemetry* telemetry;
        std::uint32_t index;
        ~Stopped() {
            if (telemetry)
                telemetry->thread_stopped(index);
        }
    } stopped{telemetry, index};
    bool counted_ready = false;  // this thread's CryptoNight memory is in the report

    std::shared_ptr<const MiningJob> job;
    std::shared_ptr<const MiningJob> paused_on;  // the job before the slot emptied
    std::uint64_t generation = 0;
    std::shared_ptr<const PowEngine> engine;
    std::unique_ptr<PowHasher> hasher;
    std::uint32_t hasher_lanes = 0;
    // The tuner's algorithm while the engine is a CryptoNight one (a flag
    // and a value rather than an optional, which GCC 12 takes for unset
    // after the loop's early turns).
    bool tuned = false;
    crypto::CnVariant tuned_variant = crypto::CnVariant::V0;
    std::uint32_t unit = 1;
    std::uint32_t batch = 1;
    std::uint32_t nonce = index;  // next nonce of the current job
    // With a pool-owned top byte: the next low 24 bits, and whether the
    // thread has run out of them for this job.
    std::uint64_t low_nonce = index;
    bool exhausted = false;
    std::vector<Hash> hashes(std::max(shared.limits.max_batch, 1u));

    // A hasher of the current engine with `lanes` hashes in flight; false
    // when its memory cannot be had or it failed its check (`hasher_fault`).
    std::optional<std::string> hasher_fault;
    const auto make_hasher = [&](std::uint32_t lanes) {
        try {
            hasher = shared.make_hasher(*engine, lanes, std::move(hasher));
        } catch (const std::bad_alloc&) {
            hasher.reset();
        } catch (const HasherFault& fault) {
            hasher.reset();
            hasher_fault = fault.what();
        }
        if (!hasher)
            return false;
        hasher_lanes = lanes;
        unit = std::max(hasher->preferred_batch(), 1u);
        batch = unit;
        if (hashes.size() < unit)
            hashes.resize(unit);
        return true;
    };
    const auto fail_hasher = [&] {
        Error error = make_error(hasher_fault.value_or("Cannot allocate hashing memory"));
        sink.hash_failed(index, error);
        return WorkerEnd{std::move(error)};
    };

    // Waits for the next publication; a thread without work is not stalled.
    const auto wait_for_job = [&] {
        shared.jobs->wait_for_publish(generation, kJobWait);
        if (telemetry)
            telemetry->batch_done(index, 0);
    };

    while (!shared.stop->requested()) {
        const std::uint64_t now_generation = shared.jobs->generation();
        if (!job || now_generation != generation) {
            generation = now_generation;
            auto next = shared.jobs->current();
            if (!next) {
                // No job (a pool run between connections): the thread waits
                // with its hasher and memory for the next one.
                if (job)
                    paused_on = std::move(job);
                job.reset();
                wait_for_job();
                continue;
            }
            if (job && next != job)
                sink.switched(index, *job, *next);
            // A pool that hands the same work back after a reconnection (the
            // job of another connection, with the same blob): the search goes
            // on where it was, so no share is found twice. The thread may not
            // have seen the slot empty in between.
            const MiningJob* last = job ? job.get() : paused_on.get();
            const bool resumed = last != nullptr && last->origin != next->origin &&
                                 last->blob == next->blob &&
                                 last->major_version == next->major_version &&
                                 last->pool_nonce_byte == next->pool_nonce_byte;
            paused_on.reset();
            if (next != job && !resumed) {
                nonce = index;
                low_nonce = index;
                exhausted = false;
            }
            if (next != job) {
                // Every thread takes the same jobs: thread 0 reports them.
                if (telemetry && index == 0)
                    telemetry->job_mined(
                        {next->height, next->target_difficulty, algorithm_label(*next)});
            }
            job = std::move(next);
            if (job->engine != engine) {
                engine = job->engine;
                tuned = false;
                std::uint32_t lanes = shared.lanes;
                if (shared.tuner && engine->algorithm() == Algorithm::CryptoNight) {
                    tuned = true;
                    tuned_variant = crypto::cn_variant_for_major_version(engine->major_version());
                    lanes = shared.tuner->lanes_for(tuned_variant, Clock::now());
                }
                if (!make_hasher(lanes))
                    return fail_hasher();
                if (!counted_ready && engine->algorithm() == Algorithm::CryptoNight) {
                    counted_ready = true;
                    if (shared.hashers_ready->fetch_add(1) + 1 == stride)
                        log_huge_pages(shared, stride);
                }
            }
        }
        if (tuned) {
            if (const auto lanes = shared.tuner->lanes_for(tuned_variant, Clock::now());
                lanes != hasher_lanes && !make_hasher(lanes))
                return fail_hasher();
        }

        std::uint32_t count = std::min<std::uint32_t>(batch, hashes.size());
        if (job->pool_nonce_byte) {
            const std::uint64_t left =
                low_nonce < kPoolNonceSpan ? (kPoolNonceSpan - 1 - low_nonce) / stride + 1 : 0;
            if (left == 0) {
                if (!exhausted) {
                    exhausted = true;
                    sink.nonces_exhausted(index, job);
                }
                wait_for_job();
                continue;
            }
            count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, left));
            nonce = pool_nonce_base(*job) | static_cast<std::uint32_t>(low_nonce);
        }
        const std::span<Hash> out(hashes.data(), count);
        const auto began = Clock::now();
        Result<void> hashed;
        try {
            hashed = hasher->hash_batch(job->blob, nonce, stride, out, job->height);
        } catch (const std::bad_alloc&) {
            hashed = make_error("Cannot allocate hashing memory");
        }
        if (!hashed) {
            if (hashed.error().kind == ErrorKind::Stopped) {
                // Out of date: the newest job is being published, or the run stops.
                std::this_thread::yield();
                continue;
            }
            sink.hash_failed(index, hashed.error());
            return {hashed.take_error()};
        }
        const auto took = Clock::now() - began;

        std::uint32_t n = nonce;
        for (const Hash& hash : out) {
            if (job->met_by(hash)) {
                sink.found(MiningResult{job, n, hash, index});
                // Waiting for a pool's verdict is not a stall of the hashing.
                if (telemetry)
                    telemetry->batch_done(index, 0);
            }
            n += stride;  // wraps modulo 2^32
        }
        nonce = n;
        low_nonce += static_cast<std::uint64_t>(count) * stride;
        shared.total_hashes->fetch_add(count);
        if (tuned)
            shared.tuner->record(tuned_variant, index, hasher_lanes, count, began, took);
        if (telemetry)
            telemetry->batch_done(index, count);
        batch = next_batch_size(batch, took, shared.limits, unit);
    }
    sink.stopped(index);
    return {};
}

WorkerThreads::~WorkerThreads() {
    stop_and_join();
}

void WorkerThreads::stop_and_join() {
    if (threads_.empty())
        return;
    shared_.stop->request();
    shared_.jobs->wake_all();
    for (auto& t : threads_) {
        if (t.joinable())
            t.join();
    }
}

Result<void> WorkerThreads::start(std::uint64_t count) {
    if (count > kMaxMiningThreads) {
        return make_error("Cannot start " + std::to_string(count) + " mining threads: at most " +
                          std::to_string(kMaxMiningThreads) + " are supported");
    }
    ends_.assign(count, WorkerEnd{});
    threads_.reserve(count);
    const auto n = static_cast<std::uint32_t>(count);
    // Counted before any starts, so that an early end is not taken for the last.
    live_.store(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        try {
            threads_.emplace_back([this, i, n] {
                ends_[i] = run_worker(i, n, shared_);
                if (live_.fetch_sub(1) == 1 && on_all_ended_)
                    on_all_ended_();
            });
        } catch (const std::exception& e) {
            live_.fetch_sub(n - i);
            stop_and_join();
            threads_.clear();
            return make_error("Failed to start mining thread " + std::to_string(i) + ": " +
                              e.what());
        }
    }
    return {};
}

Result<void> WorkerThreads::wait() {
    for (auto& t : threads_) {
        if (t.joinable())
            t.join();
    }
    shared_.stop->request();
    shared_.jobs->wake_all();
    if (ends_.empty())
        return {};
    const bool all_failed =
        std::all_of(ends_.begin(), ends_.end(), [](const WorkerEnd& e) { return e.failure; });
    if (!all_failed)
        return {};
    return make_error("Every mining thread has stopped: " + ends_.front().failure->message);
}

}  // namespace zol
