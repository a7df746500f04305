#pragma once
// The found_blocks channel: solo hashing threads send solved nonces, the
// block submission task receives them in order. A send never waits. The
// queue is bounded: a node takes one block per height, so at most
// kMaxQueuedPerTemplate blocks of one template (and kMaxQueuedBlocks in all)
// wait; beyond that the oldest waiting block is dropped, with a WARN line.
// The channel closes for the receiver once every sender is gone, and sends
// fail once the receiver is gone.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

class FoundBlockChannel;

class FoundBlockSender {
  public:
    FoundBlockSender() = default;
    explicit FoundBlockSender(std::shared_ptr<FoundBlockChannel> channel);
    FoundBlockSender(const FoundBlockSender& other);
    FoundBlockSender(FoundBlockSender&& other) noexcept = default;
    FoundBlockSender& operator=(FoundBlockSender other) noexcept;
    ~FoundBlockSender();

    // Fails with "channel closed" when the receiver is gone.
    Result<void> send(FoundBlock block) const;

  private:
    std::shared_ptr<FoundBlockChannel> channel_;
};

class FoundBlockReceiver {
  public:
    explicit FoundBlockReceiver(std::shared_ptr<FoundBlockChannel> channel);
    FoundBlockReceiver(FoundBlockReceiver&&) noexcept = default;
    FoundBlockReceiver& operator=(FoundBlockReceiver&&) noexcept = default;
    ~FoundBlockReceiver();

    // The next block in order of sending; none once the channel is closed and
    // drained.
    asio::awaitable<std::optional<FoundBlock>> receive();

    // Blocks waiting to be received.
    std::size_t pending() const;

  private:
    std::shared_ptr<FoundBlockChannel> channel_;
};

// A channel with one sender; copy the sender for more.
std::pair<FoundBlockSender, FoundBlockReceiver> make_found_block_channel(
    asio::any_io_executor executor);

}  // namespace zol
