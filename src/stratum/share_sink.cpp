/*
 * Turns a pool's job message into a job that can be mined, and sends the hashes found for it back
 * to the pool. job_from_stratum checks the blob before it builds anything, so a bad blob ends in
 * an error text. ShareSink::found compares heights, counts the share, submits it and then records
 * the verdict in the log, the statistics and, when present, the telemetry; the other callbacks
 * only log.
 */
#include "stratum/share_sink.hpp"

#include <chrono>
#include <string>

#include "randomx/randomx_engine.hpp"

#include "utils/color.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"

namespace zol {

Result<MiningJob> job_from_stratum(const StratumJob& job, EngineChoice& engines) {
    auto bytes = from_hex(job.blob);
    if (!bytes)
        return make_error("Failed to decode block blob: " + bytes.error().message);
    if (bytes->empty())
        return make_error("Empty block blob");
    if (!blob_holds_nonce(*bytes)) {
        return make_error("Block blob too short: " + std::to_string(bytes->size()) +
                          " bytes, need at least " + std::to_string(kMinBlobSize));
    }
    // The bytes are moved away here, so every check that reads them has to come before this call.
    auto mining_job =
        make_mining_job(std::move(bytes).value(), job.height, job.share_diff, job.job_id, engines);
    // A seed hash is decoded only from major version 12 on; an older job is accepted whatever its
    // seed field holds. A failed make_mining_job skips this block and the next, and its error is
    // returned at the end.
    if (mining_job && mining_job->major_version >= 12) {
        auto seed = decode_seed_hash(job.seed_hash);
        if (!seed)
            return seed.take_error();
        mining_job->seed_hash = *seed;
    }
    if (mining_job) {
        mining_job->network_difficulty = job.network_difficulty;
        mining_job->network_hashrate = job.network_hashrate;
    }
    return mining_job;
}

void ShareSink::found(const MiningResult& r) {
    auto& log = log::stratum();
    const std::string hex = hash_to_hex(r.hash);
    const std::uint64_t difficulty = achieved_difficulty(r.hash);
    const std::uint64_t current_height = jobs_->current()->height;
    if (current_height != r.job->height) {
        log.debug("Thread {}: Skipping share - job changed (height {} -> {})", r.thread,
                  r.job->height, current_height);
        return;
    }

    // Counted before the blocking submission, so shares_found runs ahead of accepted plus rejected
    // while a verdict is pending. A share skipped above enters none of the three counters.
    stats_->write([](MiningStats& s) { ++s.shares_found; });
    // The share belongs to the job that was hashed, even when a newer job of
    // the same height has arrived since.
    const auto sent = std::chrono::steady_clock::now();
    auto submitted = submit_(r.job->identity, r.nonce, hex);
    // Taken before any logging, so the latency covers the submission alone.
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
        // Every failed submission counts as rejected here, a lost connection included; only the
        // telemetry below tells the cases apart.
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

void ShareSink::hash_failed(std::uint32_t thread, const Error& error) {
    log::stratum().error("Thread {}: Failed to hash: {}", thread, error.message);
}

void ShareSink::started(std::uint32_t thread) {
    log::stratum().debug("Thread {}: Started", thread);
}

void ShareSink::stopped(std::uint32_t thread) {
    log::stratum().debug("Thread {}: Stopped", thread);
}

}  // namespace zol
