#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "utils/runtime.hpp"

namespace zol {

// Runtime::block_on for Result<T>, with the value carried in an optional on
// the way. Result<T>'s default value is an error without a message; it only
// lets Asio hold a task's result before the task assigns it.
template <class T>
T block_on_value(Runtime& runtime, asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
    };
    return std::move(*runtime.block_on(wrapped(std::move(task))));
}

}  // namespace zol
