#pragma once
// A value behind a reader-writer lock. Holders keep the lock only for the
// duration of the callable, so no caller can hold two such locks by accident
// across a suspension point.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zol {

template <class T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const T&>(value_));
    }

    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    T snapshot() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

    void replace(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

  private:
    mutable std::shared_mutex mutex_;
    T value_{};
};

}  // namespace zol
