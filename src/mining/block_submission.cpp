/*
 * Takes solved blocks from a channel, writes each nonce into its template and submits the result
 * to the node. The task is a coroutine that awaits one reply before it takes the next block, and a
 * block that fails is logged and dropped without ending the task.
 */
#include "mining/block_submission.hpp"

#include "randomx/pow_engine.hpp"
#include "utils/color.hpp"
#include "utils/hex.hpp"
#include "utils/log.hpp"
#include "utils/peer_text.hpp"

namespace zol {

Result<std::string> prepare_block_blob(std::string_view blocktemplate_blob, std::uint32_t nonce) {
    auto blob = decode_blob(blocktemplate_blob);
    if (!blob)
        return blob.take_error();
    auto& bytes = blob.value();
    // Lowest byte first: nonce 0x01020304 is stored as 04 03 02 01.
    for (std::size_t b = 0; b < 4; ++b) {
        bytes[kNonceOffset + b] = static_cast<std::uint8_t>(nonce >> (8 * b));
    }
    return to_hex(bytes);
}

asio::awaitable<void> block_submission_task(std::shared_ptr<RpcClient> client,
                                            std::shared_ptr<SharedStats> stats,
                                            FoundBlockReceiver receiver,
                                            std::shared_ptr<std::atomic<bool>> running) {
    auto& log = log::mining();
    while (running->load()) {
        // A stop during this wait is noticed only after receive returns, and a block it returns
        // then is still submitted. An empty result ends the task.
        auto found = co_await receiver.receive();
        if (!found)
            break;
        log.info("📤 Submitting block at height {} with nonce {}...", found->height, found->nonce);

        auto blob = prepare_block_blob(found->blocktemplate_blob, found->nonce);
        if (!blob) {
            log.error("Failed to prepare block blob: {}", blob.error().message);
            continue;
        }
        auto reply = co_await client->submit_block(std::move(blob.value()));
        if (!reply) {
            log.error("❌ Failed to submit block: {}", reply.error().message);
            continue;
        }
        // Shown in quiet mode too; the status is the node's text.
        log::notable(log).info("✅ {} Block submitted successfully! Status: {}",
                               color::bold("SUCCESS!", color::Color::BrightGreen),
                               escape_control(reply->status));
        // Reached only when the reply carried no error; the status text is shown but does not
        // affect the count.
        stats->write([](MiningStats& s) { ++s.blocks_found; });
    }
}

}  // namespace zol
