/*
 * Searches for block nonces on one thread. The worker decodes the shared template into work of its
 * own and hashes it in fixed batches, sending off each solution as it appears. Between batches it
 * looks at the running flag, takes up a template of another height when a check is due, and adds
 * to the shared hash total. Hashing comes in as a callable, so the loop does not depend on the
 * engine.
 */
#include "mining/solo_worker.hpp"

#include <string>
#include <utility>
#include <vector>

#include "mining/difficulty.hpp"
#include "utils/color.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

// What a worker mines: the decoded hashing blob and the template it came
// from. The template blob travels with the work so that a solution is always
// submitted in the block it was found for.
struct Work {
    std::vector<std::uint8_t> blob;
    std::string blocktemplate_blob;
    std::uint64_t height = 0;
    std::uint64_t difficulty = 0;
};

Result<Work> work_from(const BlockTemplate& tmpl) {
    auto blob = decode_blob(tmpl.blockhashing_blob);
    if (!blob)
        return blob.take_error();
    return Work{std::move(blob.value()), tmpl.blocktemplate_blob, tmpl.height, tmpl.difficulty};
}

}  // namespace

void solo_worker(const BlobHasher& hash, SoloWorkerInputs in) {
    auto& log = log::mining();
    const std::uint32_t i = in.index;
    // A stride of 0 would try the same nonce forever.
    const std::uint32_t stride = in.thread_count == 0 ? 1 : in.thread_count;

    // The work is a copy, so hashing goes on without access to the shared template.
    auto first = in.current_template->read([](const BlockTemplate& t) { return work_from(t); });
    if (!first) {
        log.error("Thread {}: Failed to decode blob: {}", i, first.error().message);
        return;
    }
    Work work = std::move(first.value());

    std::uint32_t nonce = i;
    auto last_check = std::chrono::steady_clock::now();

    while (in.running->load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check >= in.template_check) {
            in.current_template->read([&](const BlockTemplate& t) {
                if (t.height == work.height)
                    return;
                log.debug("Thread {}: Switching to block {}", i, t.height);
                auto next = work_from(t);
                if (next) {
                    // The nonce runs on across the switch: with 4 threads, thread 1 still tries 1,
                    // 5, 9 and so on, apart from the others.
                    work = std::move(next.value());
                } else {
                    // The old work and its height stay, so the next check tries to decode again.
                    log.error("Thread {}: Failed to decode new blob: {}", i, next.error().message);
                }
            });
            last_check = now;
        }

        for (std::uint32_t n = 0; n < kSoloBatchSize; ++n) {
            auto result = hash(work.blob, nonce, work.height);
            if (!result) {
                log.error("Thread {}: Hash calculation error: {}", i, result.error().message);
                // Ends this thread only; the unfinished batch is not added to the total.
                return;
            }
            if (hash_meets_difficulty(*result, work.difficulty)) {
                // Skips the colouring and hex conversion when the message would not be logged.
                if (log.should_log(spdlog::level::info)) {
                    log.info("🎉 {} BLOCK FOUND by thread {}! Height: {} Nonce: {} Hash: {}",
                             color::bold("SUCCESS!", color::Color::BrightGreen), i, work.height,
                             nonce, hash_to_hex(*result));
                }
                // The blob is copied, not moved, because the search continues on the same work and
                // may find another solution.
                auto sent = in.sender.send(FoundBlock{work.blocktemplate_blob, nonce, work.height});
                if (!sent) {
                    log.error("Thread {}: Failed to send found block: {}", i, sent.error().message);
                }
            }
            nonce += stride;  // wraps modulo 2^32
        }
        in.total_hashes->fetch_add(kSoloBatchSize);
    }
}

void solo_worker(std::shared_ptr<const PowEngine> engine, SoloWorkerInputs inputs) {
    const PowEngine& e = *engine;
    // Capturing a reference is enough: the engine parameter keeps its object alive until the inner
    // call returns.
    solo_worker([&e](std::span<std::uint8_t> blob, std::uint32_t nonce,
                     std::uint64_t height) { return e.hash_blob(blob, nonce, height); },
                std::move(inputs));
}

}  // namespace zol
