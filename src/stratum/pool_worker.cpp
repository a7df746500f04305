/*
 * Runs one hashing thread for a pool. Each pass copies the current job and blob, hashes one nonce
 * and submits the result if it meets the share difficulty, so new work is picked up at the next
 * nonce. The thread ends when the shared running flag clears or a hash fails.
 */
#include "stratum/pool_worker.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "utils/color.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

struct JobView {
    std::string job_id;
    std::uint64_t share_diff = 0;
    std::uint64_t height = 0;
};

// Copies the fields out inside the read callback, so hashing and submitting work on a snapshot.
JobView read_job(const PoolWork& work) {
    return work.current_job.read([](const StratumJob& job) {
        return JobView{job.job_id, job.share_diff, job.height};
    });
}

}  // namespace

void pool_worker(std::uint64_t index, std::uint32_t stride, const PoolWorkerContext& context) {
    auto& log = log::stratum();
    log.debug("Thread {}: Started", index);

    PoolWork& work = *context.work;
    // Each thread starts at its index and steps by the stride: with a stride of 4, thread 1 tries
    // 1, 5, 9 and so on.
    std::uint32_t nonce = static_cast<std::uint32_t>(index);
    std::vector<std::uint8_t> blob;
    // Called on each path that follows a finished hash, so every one is counted once and its nonce
    // is left behind.
    auto next_attempt = [&] {
        context.total_hashes->fetch_add(1);
        nonce += stride;
    };

    while (context.running->load()) {
        const JobView job = read_job(work);
        work.current_blob.read([&](const std::vector<std::uint8_t>& bytes) {
            blob.assign(bytes.begin(), bytes.end());
        });
        // Jobs that cannot carry a nonce are never applied; this only guards
        // the bytes beyond the blob should one slip through.
        if (!blob_holds_nonce(blob)) {
            // Nothing was hashed, so the nonce stays; the pause keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }

        auto hashed = context.engine->hash_blob(blob, nonce, job.height);
        if (!hashed) {
            log.error("Thread {}: Failed to hash: {}", index, hashed.error().message);
            return;
        }
        const Hash& hash = hashed.value();
        if (!meets_share_difficulty(hash, job.share_diff)) {
            next_attempt();
            continue;
        }

        const std::string hex = hash_to_hex(hash);
        const std::uint64_t difficulty = achieved_difficulty(hash);
        const JobView now = read_job(work);
        // A share hashed at height 100 is dropped once the current job is at 101, and is not
        // counted as found.
        if (now.height != job.height) {
            log.debug("Thread {}: Skipping share - job changed (height {} -> {})", index,
                      job.height, now.height);
            next_attempt();
            continue;
        }

        // Counted before the submission, so the found count can briefly exceed accepted plus
        // rejected.
        context.stats->write([](MiningStats& s) { ++s.shares_found; });
        // The job current now has the hashed height; it may be a newer job of
        // that height, and the pool expects the id it sent last.
        auto submitted = context.submit(now.job_id, nonce, hex);
        if (!submitted) {
            log.error("❌ {} | Thread: {} | Difficulty: {} | Nonce: {} | Hash: {} | Error: {}",
                      color::bold("SHARE REJECTED", color::Color::BrightRed), index, difficulty,
                      nonce, hex, submitted.error().message);
            context.stats->write([](MiningStats& s) { ++s.rejected_shares; });
        } else {
            log.info("💚 {} | Thread: {} | Difficulty: {} | Nonce: {} | Hash: {}",
                     color::bold("SHARE ACCEPTED", color::Color::BrightGreen), index, difficulty,
                     nonce, hex);
            context.stats->write([](MiningStats& s) { ++s.accepted_shares; });
        }
        next_attempt();
    }
    log.debug("Thread {}: Stopped", index);
}

}  // namespace zol
