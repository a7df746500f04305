#include "solo/found_blocks.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

#include "utils/log.hpp"

namespace zol {

// A mutex-guarded queue plus a one-slot signal channel that wakes the
// receiving task. A signal left in the slot covers the race between the
// receiver finding the queue empty and starting to wait.
class FoundBlockChannel {
  public:
    explicit FoundBlockChannel(asio::any_io_executor executor) : wake_(std::move(executor), 1) {}

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void remove_sender() {
        {
            std::lock_guard lock(mutex_);
            if (--senders_ != 0)
                return;
        }
        notify();
    }

    bool push(FoundBlock block) {
        std::optional<FoundBlock> dropped;
        std::size_t waiting = 0;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_)
                return false;
            // The oldest block of the same template goes first, else the
            // oldest of all.
            const auto same_template = [&](const FoundBlock& b) {
                return b.blocktemplate_blob == block.blocktemplate_blob;
            };
            waiting = static_cast<std::size_t>(
                std::count_if(queue_.begin(), queue_.end(), same_template));
            auto victim = queue_.end();
            if (waiting >= kMaxQueuedPerTemplate)
                victim = std::find_if(queue_.begin(), queue_.end(), same_template);
            else if (queue_.size() >= kMaxQueuedBlocks)
                victim = queue_.begin();
            if (victim != queue_.end()) {
                dropped = std::move(*victim);
                queue_.erase(victim);
            }
            queue_.push_back(std::move(block));
        }
        if (dropped) {
            log::solo().warn(
                "Dropped found block at height {} with nonce {}: {} blocks already wait for "
                "submission",
                dropped->height, dropped->nonce,
                waiting >= kMaxQueuedPerTemplate ? kMaxQueuedPerTemplate : kMaxQueuedBlocks);
        }
        notify();
        return true;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
    }

    asio::awaitable<std::optional<FoundBlock>> pop() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!queue_.empty()) {
                    FoundBlock block = std::move(queue_.front());
                    queue_.pop_front();
                    co_return block;
                }
                if (senders_ == 0)
                    co_return std::nullopt;
            }
            co_await wake_.async_receive(asio::use_awaitable);
        }
    }

  private:
    void notify() { wake_.try_send(asio::error_code{}, true); }

    mutable std::mutex mutex_;
    std::deque<FoundBlock> queue_;
    std::size_t senders_ = 0;
    bool receiver_gone_ = false;
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake_;
};

FoundBlockSender::FoundBlockSender(std::shared_ptr<FoundBlockChannel> channel)
    : channel_(std::move(channel)) {
    if (channel_)
        channel_->add_sender();
}

FoundBlockSender::FoundBlockSender(const FoundBlockSender& other) : channel_(other.channel_) {
    if (channel_)
        channel_->add_sender();
}

FoundBlockSender& FoundBlockSender::operator=(FoundBlockSender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
}

FoundBlockSender::~FoundBlockSender() {
    if (channel_)
        channel_->remove_sender();
}

Result<void> FoundBlockSender::send(FoundBlock block) const {
    if (!channel_ || !channel_->push(std::move(block)))
        return make_error("channel closed");
    return {};
}

FoundBlockReceiver::FoundBlockReceiver(std::shared_ptr<FoundBlockChannel> channel)
    : channel_(std::move(channel)) {}

FoundBlockReceiver::~FoundBlockReceiver() {
    if (channel_)
        channel_->close_receiver();
}

asio::awaitable<std::optional<FoundBlock>> FoundBlockReceiver::receive() {
    if (!channel_)
        co_return std::nullopt;
    co_return co_await channel_->pop();
}

std::size_t FoundBlockReceiver::pending() const {
    return channel_ ? channel_->size() : 0;
}

std::pair<FoundBlockSender, FoundBlockReceiver> make_found_block_channel(
    asio::any_io_executor executor) {
    auto channel = std::make_shared<FoundBlockChannel>(std::move(executor));
    return {FoundBlockSender(channel), FoundBlockReceiver(channel)};
}

}  // namespace zol
