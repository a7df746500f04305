#pragma once
// The one channel type of the program: many senders, one receiving end,
// between plain threads and tasks. The pool reader thread hands jobs to the
// dispatcher task through one (which awaits them), every Stratum request
// waits on one for its reply (a thread, for at most a given time), solo
// hashing threads hand found blocks to the submission task, and the pool
// connect hands its outcome to the waiting run. Sending never blocks; a
// sender may make room in the queue first (a bounded queue drops its oldest
// values). The channel closes when the last sender is gone (queued values can
// still be received), and sending fails once the receiver is gone.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zol {

namespace detail {

// Rung (one token held) on every send and on the close, for a task that
// awaits the channel.
using Doorbell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::unique_ptr<Doorbell> doorbell;  // made by the first awaited receive

    void ring_locked() {
        if (doorbell)
            (void)doorbell->try_send(asio::error_code{}, true);
    }
};

}  // namespace detail

template <class T>
class ChannelSender {
  public:
    ChannelSender() = default;
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
    ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ChannelSender() { reset(); }

    // False when the receiving end is gone (the value is dropped).
    // `make_room`, when given, is called with the queue under the channel's
    // lock right before `value` joins it, and may remove values from it.
    bool send(T value, const std::function<void(std::deque<T>& queue)>& make_room = nullptr) const {
        if (!state_) {
            return false;
        }
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) {
                return false;
            }
            if (make_room)
                make_room(state_->queue);
            state_->queue.push_back(std::move(value));
            state_->ring_locked();
        }
        state_->ready.notify_one();
        return true;
    }

    // Gives up this sending end; the last one closes the channel.
    void reset() {
        if (!state_) {
            return;
        }
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
            if (last)
                state_->ring_locked();
        }
        if (last) {
            state_->ready.notify_all();
        }
        state_.reset();
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
  public:
    ChannelReceiver() = default;
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        release();
        state_ = std::move(other.state_);
        return *this;
    }
    ~ChannelReceiver() { release(); }

    // The next value, or nothing when none is queued (open or closed).
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // Awaits the next value without holding a thread; nothing once the
    // channel is closed and drained.
    asio::awaitable<std::optional<T>> receive() {
        const auto executor = co_await asio::this_coro::executor;
        for (;;) {
            detail::Doorbell* doorbell;
            {
                std::lock_guard lock(state_->mutex);
                if (auto value = pop_locked())
                    co_return value;
                if (state_->senders == 0)
                    co_return std::nullopt;
                if (!state_->doorbell) {
                    state_->doorbell = std::make_unique<detail::Doorbell>(executor, 1);
                }
                doorbell = state_->doorbell.get();
            }
            // A token rung after the look above is still there: no value is missed.
            co_await doorbell->async_receive(asio::use_awaitable);
        }
    }

    // Waits up to `timeout` for the next value; nothing on time-out or when
    // the channel is closed and drained (tell the two apart with `closed`).
    template <class Rep, class Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, timeout,
                               [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Values waiting to be received.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    // True once every sender is gone and no value is left.
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

  private:
    std::optional<T> pop_locked() {
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return value;
    }

    void release() {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel: its first sending end and its receiving end.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace zol
