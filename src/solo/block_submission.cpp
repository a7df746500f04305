/*
 * Takes found blocks from a receiver one at a time, writes the nonce into the block template and
 * submits the result to the node. A block is submitted again only after an answer with a status
 * other than "OK", and only while its template is still the current job. An accepted block is
 * remembered, so later finds at the same height and parent are skipped. The loop ends on a stop
 * request or when the receiver yields nothing.
 */
#include "solo/block_submission.hpp"

#include <optional>

#include "pow/pow_engine.hpp"
#include "utils/color.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/peer_text.hpp"

namespace zol {

Result<std::string> prepare_block_blob(std::string_view blocktemplate_blob, std::uint32_t nonce) {
    auto blob = HashingBlob::from_hex(blocktemplate_blob);
    if (!blob)
        return blob.take_error();
    blob->set_nonce(nonce);
    return to_hex(blob->bytes());
}

// Returns the 64 hex digits of the 32 bytes just before the nonce, or an empty view if the text is
// too short. Were kNonceOffset 40, kFirst would be 16 and digits 16 to 79 would be returned. The
// view points into the caller's text.
std::string_view previous_block_id(std::string_view block_blob_hex) {
    constexpr std::size_t kIdBytes = 32;
    constexpr std::size_t kFirst = 2 * (kNonceOffset - kIdBytes);
    if (block_blob_hex.size() < 2 * kNonceOffset)
        return {};
    return block_blob_hex.substr(kFirst, 2 * kIdBytes);
}

namespace {

// The block the node accepted from us last: blocks found on the same parent
// at the same height are orphans from the start.
struct AcceptedBlock {
    std::uint64_t height = 0;
    std::string parent;

    // The empty test keeps the initial state from matching, and also keeps two blobs too short to
    // hold a parent from comparing equal.
    bool covers(const FoundBlock& found) const {
        return !parent.empty() && found.height == height &&
               previous_block_id(found.blocktemplate_blob) == parent;
    }
};

// Without a job slot the answer is false, which rules out a second attempt.
bool template_still_mined(const JobSlot* jobs, const FoundBlock& found) {
    return jobs != nullptr && jobs->current()->identity == found.blocktemplate_blob;
}

}  // namespace

asio::awaitable<void> block_submission_task(BlockSubmissionInputs in, FoundBlockReceiver receiver) {
    auto& log = log::solo();
    AcceptedBlock accepted;
    while (!in.stop->requested()) {
        auto found = co_await receiver.receive();
        if (!found)
            break;
        if (accepted.covers(*found)) {
            log.info(
                "Skipping block at height {} with nonce {}: the node already accepted our "
                "block at this height",
                found->height, found->nonce);
            continue;
        }
        log.info("📤 Submitting block at height {} with nonce {}...", found->height, found->nonce);
        auto blob = prepare_block_blob(found->blocktemplate_blob, found->nonce);
        if (!blob) {
            log.error("Failed to prepare block blob: {}", blob.error().message);
            continue;
        }
        // The node's last word on the block: none (no answer), took or refused it.
        std::optional<bool> verdict;
        for (int attempt = 1; attempt <= kMaxBlockSubmissions; ++attempt) {
            if (attempt > 1) {
                log.info(
                    "📤 Submitting block at height {} with nonce {} again (attempt {} of {})...",
                    found->height, found->nonce, attempt, kMaxBlockSubmissions);
            }
            auto reply = co_await in.client->submit_block(blob.value());
            if (!reply) {
                log.error("❌ Failed to submit block: {}", reply.error().message);
                // A Protocol error means the node did answer, so it counts as a refusal. Other
                // kinds leave verdict alone: if attempt 1 was refused and attempt 2 gets no
                // answer, it stays false.
                if (reply.error().kind == ErrorKind::Protocol)
                    verdict = false;
                break;
            }
            verdict = reply->status == "OK";
            if (reply->status == "OK") {
                // Shown in quiet mode too.
                log::notable(log).info("✅ {} Block submitted successfully! Status: OK",
                                       color::bold("SUCCESS!", color::Color::BrightGreen));
                in.stats->write([](MiningStats& s) { ++s.blocks_found; });
                // Copies the parent, since the view refers to found, which is gone in the next
                // round.
                accepted = AcceptedBlock{found->height,
                                         std::string(previous_block_id(found->blocktemplate_blob))};
                if (in.accepted)
                    in.accepted->notify();
                break;
            }
            log.error("❌ Failed to submit block: the node answered with status {}",
                      escape_control(reply->status));
            // Avoids waiting when no further attempt could follow.
            if (attempt == kMaxBlockSubmissions || in.stop->requested() ||
                !template_still_mined(in.jobs.get(), *found))
                break;
            // The job may change during the wait, so the template is compared again.
            if (!co_await in.stop->async_sleep_for(in.retry_delay) ||
                !template_still_mined(in.jobs.get(), *found))
                break;
        }
        // Reports once per block, not per attempt, and not at all if the node never answered.
        if (verdict && in.telemetry)
            in.telemetry->block_submitted(*verdict);
    }
}

}  // namespace zol
