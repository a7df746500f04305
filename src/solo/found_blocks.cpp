/*
 * Queues solved blocks for submission within two size limits. The channel runs a callback on its
 * own queue to make room, and the evicted block and the template count come back through captured
 * locals, which the sender reads for its warning.
 */
#include "solo/found_blocks.hpp"

#include <algorithm>
#include <deque>

#include "utils/log.hpp"

namespace zol {

Result<void> FoundBlockSender::send(FoundBlock block) const {
    // Decided under the channel's lock, logged outside it.
    std::optional<FoundBlock> dropped;
    std::size_t waiting = 0;
    // The blob is copied into the closure because `block` itself is moved away in the call that
    // takes this callback.
    const auto make_room = [&, blob = block.blocktemplate_blob](std::deque<FoundBlock>& queue) {
        // The oldest block of the same template goes first, else the oldest
        // of all.
        const auto same_template = [&](const FoundBlock& b) {
            return b.blocktemplate_blob == blob;
        };
        waiting =
            static_cast<std::size_t>(std::count_if(queue.begin(), queue.end(), same_template));
        // With three blocks of this template waiting, the first of those three goes even if the
        // queue is far from full.
        auto victim = queue.end();
        if (waiting >= kMaxQueuedPerTemplate)
            victim = std::find_if(queue.begin(), queue.end(), same_template);
        else if (queue.size() >= kMaxQueuedBlocks)
            victim = queue.begin();
        if (victim != queue.end()) {
            dropped = std::move(*victim);
            queue.erase(victim);
        }
    };
    if (!sender_.send(std::move(block), make_room))
        return make_error("channel closed");
    // `waiting` was counted before the removal, so 3 means the template limit applied and less
    // means the total limit did.
    if (dropped) {
        log::solo().warn(
            "Dropped found block at height {} with nonce {}: {} blocks already wait for "
            "submission",
            dropped->height, dropped->nonce,
            waiting >= kMaxQueuedPerTemplate ? kMaxQueuedPerTemplate : kMaxQueuedBlocks);
    }
    return {};
}

std::pair<FoundBlockSender, FoundBlockReceiver> make_found_block_channel() {
    auto [sender, receiver] = make_channel<FoundBlock>();
    return {FoundBlockSender(std::move(sender)), std::move(receiver)};
}

}  // namespace zol
