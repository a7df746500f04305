/*
 * Turns pool messages into mining jobs and sends the resulting shares back. `job_from_stratum`
 * validates and decodes a job, and its failures come back as errors before any hashing starts.
 * `ShareSink::found` runs on the hashing threads: it drops shares that are out of date, submits
 * the rest through the attached connection and records the verdict in the stats and, if present,
 * the telemetry. `attach` swaps connections under a mutex that `found` also takes, so a job's
 * origin is always compared with the submitter stored beside it.
 */
#include "pool/share_sink.hpp"

#include <chrono>
#include <string>

#include "pow/randomx_engine.hpp"

#include "utils/color.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/peer_text.hpp"

namespace zol {

// Matching is exact and case-sensitive. The result is a block major version, not an algorithm:
// "rx/0" gives 12, which `job_from_stratum` passes on in place of the blob's own version.
std::optional<std::uint8_t> version_of_algorithm(std::string_view algo) {
    using crypto::CnVariant;
    using crypto::first_major_version_of;
    if (algo == "cn/0")
        return first_major_version_of(CnVariant::V0);
    if (algo == "cn/1")
        return first_major_version_of(CnVariant::V1);
    if (algo == "cn/2")
        return first_major_version_of(CnVariant::V2);
    if (algo == "cn/r")
        return first_major_version_of(CnVariant::R);
    if (algo == "rx/0")
        return 12;
    return std::nullopt;
}

Result<MiningJob> job_from_stratum(const StratumJob& job, bool pool_nonce_byte) {
    // Stays empty when the pool names no algorithm, which leaves the choice to the blob's major
    // version. An unknown name is an error instead of falling back, since hashing with the wrong
    // algorithm would yield worthless shares.
    std::optional<std::uint8_t> version;
    if (!job.algo.empty()) {
        version = version_of_algorithm(job.algo);
        if (!version)
            return make_error("Unknown algorithm \"" + escape_control(job.algo) + "\"");
    }
    auto bytes = from_hex(job.blob);
    if (!bytes)
        return make_error("Failed to decode block blob: " + bytes.error().message);
    if (bytes->empty())
        return make_error("Empty block blob");
    // Taken now because the bytes are moved away on the next line and the error message still
    // needs their count.
    const std::size_t size = bytes->size();
    auto blob = HashingBlob::from_bytes(std::move(bytes).value());
    if (!blob)
        return make_error(blob_too_short("Block blob", size));
    MiningJob mining_job =
        make_mining_job(std::move(blob).value(), job.height, job.share_diff, job.job_id, version);
    // The seed hash is decoded for RandomX alone, so a missing or malformed one does not fail a
    // job of another algorithm.
    if (algorithm_of_version(mining_job.major_version) == Algorithm::RandomX) {
        auto seed = decode_seed_hash(job.seed_hash);
        if (!seed)
            return seed.take_error();
        mining_job.seed_hash = *seed;
    }
    mining_job.share_bound = job.share_bound;
    mining_job.pool_nonce_byte = pool_nonce_byte;
    mining_job.network_difficulty = job.network_difficulty;
    mining_job.network_hashrate = job.network_hashrate;
    return mining_job;
}

void ShareSink::found(const MiningResult& r) {
    auto& log = log::pool();
    const std::string hex = hash_to_hex(r.hash);
    const std::uint64_t difficulty = achieved_difficulty(r.hash);
    ShareSubmitter submit;
    {
        // The submitter is copied and later called without the lock. It blocks until the pool
        // answers, and holding the mutex that long would stall `attach`, `detach` and the other
        // hashing threads.
        std::lock_guard lock(submit_mutex_);
        if (submit_ && origin_ == r.job->origin)
            submit = submit_;
    }
    const std::shared_ptr<const MiningJob> current = jobs_->current();
    // An empty `submit` means the job came from another connection or none is attached; a null
    // `current` means there is no job to compare with.
    if (!submit || !current) {
        log.debug("Thread {}: Skipping share - the connection of job {} has ended", r.thread,
                  escape_control(r.job->identity));
        return;
    }
    // Compares heights, not job ids: a share hashed at height 100 is dropped once the current job
    // is at 101, but is still sent if a newer job is also at 100.
    if (current->height != r.job->height) {
        log.debug("Thread {}: Skipping share - job changed (height {} -> {})", r.thread,
                  r.job->height, current->height);
        return;
    }

    // Counted after both checks, so skipped shares do not appear in the stats. Each one counted
    // here adds to either the accepted or the rejected count once `submit` returns.
    stats_->write([](MiningStats& s) { ++s.shares_found; });
    // The share belongs to the job that was hashed, even when a newer job of
    // the same height has arrived since.
    const auto sent = std::chrono::steady_clock::now();
    auto submitted = submit(r.job->identity, r.nonce, hex);
    const auto round_trip = std::chrono::steady_clock::now() - sent;
    const auto latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count();
    if (!submitted) {
        const Error& error = submitted.error();
        log.error(
            "❌ {} | Thread: {} | Difficulty: {} | Nonce: {} | Hash: {} | Error: {} | "
            "Latency: {} ms",
            color::bold("SHARE REJECTED", color::Color::BrightRed), r.thread, difficulty, r.nonce,
            hex, error.message, latency_ms);
        // Any failed submission counts as rejected here, a lost connection included; the telemetry
        // below draws the finer distinction between stale and rejected.
        stats_->write([](MiningStats& s) { ++s.rejected_shares; });
        if (telemetry_) {
            // Only a pool's answer has a round trip; a lost connection has none.
            const bool answered = error.kind == ErrorKind::Protocol;
            telemetry_->share(monitor::is_stale_rejection(error.message)
                                  ? monitor::ShareResult::Stale
                                  : monitor::ShareResult::Rejected,
                              round_trip, answered);
        }
    } else {
        log.info("💚 {} | Thread: {} | Difficulty: {} | Nonce: {} | Hash: {} | Latency: {} ms",
                 color::bold("SHARE ACCEPTED", color::Color::BrightGreen), r.thread, difficulty,
                 r.nonce, hex, latency_ms);
        stats_->write([](MiningStats& s) { ++s.accepted_shares; });
        if (telemetry_)
            telemetry_->share(monitor::ShareResult::Accepted, round_trip);
    }
}

void ShareSink::attach(std::uint64_t origin, ShareSubmitter submit) {
    // Both fields change under one lock, so `found` cannot pair the old origin with the new
    // submitter. After `detach` it is the null submitter that drops shares, as origin 0 is also a
    // valid connection number. A call already copied out by `found` still runs to its end.
    std::lock_guard lock(submit_mutex_);
    origin_ = origin;
    submit_ = std::move(submit);
}

void ShareSink::nonces_exhausted(std::uint32_t /*thread*/,
                                 const std::shared_ptr<const MiningJob>& job) {
    {
        std::lock_guard lock(exhausted_mutex_);
        // Compares the job objects, not their ids. Keeping a reference to the last one prevents
        // its address from being reused by a later job, which would otherwise go unlogged.
        if (last_exhausted_ == job)
            return;
        last_exhausted_ = job;
    }
    log::pool().info(
        "Every nonce of job {} left to this miner has been tried (the pool owns the top byte); "
        "waiting for the next job",
        escape_control(job->identity));
}

// Touches no counters, as there is no hash to submit.
void ShareSink::hash_failed(std::uint32_t thread, const Error& error) {
    log::pool().error("Thread {}: Failed to hash: {}", thread, error.message);
}

void ShareSink::started(std::uint32_t thread) {
    log::pool().debug("Thread {}: Started", thread);
}

void ShareSink::stopped(std::uint32_t thread) {
    log::pool().debug("Thread {}: Stopped", thread);
}

}  // namespace zol
