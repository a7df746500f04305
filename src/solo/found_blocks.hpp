#pragma once
// The found_blocks channel: solo hashing threads send solved nonces, the
// block submission task receives them in order. A send never waits. The
// queue is bounded: a node takes one block per height, so at most
// kMaxQueuedPerTemplate blocks of one template (and kMaxQueuedBlocks in all)
// wait; beyond that the oldest waiting block is dropped, with a WARN line.
// The channel closes for the receiver once every sender is gone, and sends
// fail once the receiver is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "utils/channel.hpp"
#include "utils/result.hpp"

namespace zol {

inline constexpr std::size_t kMaxQueuedPerTemplate = 3;
inline constexpr std::size_t kMaxQueuedBlocks = 12;

struct FoundBlock {
    // Hex of the whole block template whose hashing blob produced the solution.
    std::string blocktemplate_blob;
    std::uint32_t nonce = 0;
    std::uint64_t height = 0;
};

// The sending end: drops the oldest waiting block, with a WARN, when the
// queue is full for the block's template or in all.
class FoundBlockSender {
  public:
    FoundBlockSender() = default;
    explicit FoundBlockSender(ChannelSender<FoundBlock> sender) : sender_(std::move(sender)) {}

    // Fails with "channel closed" when the receiver is gone.
    Result<void> send(FoundBlock block) const;

  private:
    ChannelSender<FoundBlock> sender_;
};

// The receiving end: `receive` awaits the next block in order of sending,
// none once the channel is closed and drained; `size` tells how many wait.
using FoundBlockReceiver = ChannelReceiver<FoundBlock>;

// A channel with one sender; copy the sender for more.
std::pair<FoundBlockSender, FoundBlockReceiver> make_found_block_channel();

}  // namespace zol
