#pragma once
// The program's asynchronous run time: an Asio io_context served by a pool of
// worker threads, plus a separate pool for blocking work (HTTP requests, TCP
// connects) so that no timer or task waits behind it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zol {

class Runtime {
  public:
    // worker_threads 0: two, which the run's handful of tasks and timers
    // need at most (what blocks goes to the blocking pool).
    explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `task` on the run time and waits for its result on the calling
    // thread (which must not be one of the run time's own threads).
    template <class T>
    T block_on(asio::awaitable<T> task) {
        return asio::co_spawn(io_, std::move(task), asio::use_future).get();
    }

    // Starts `task` detached; its handle is not kept.
    void spawn(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::detached); }

    // Runs the blocking callable `f` on the blocking pool and resumes the
    // awaiting task on its own executor with the result.
    template <class F>
    asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
        using R = std::invoke_result_t<F>;
        // Named locals, not temporaries of the co_await expression: GCC 12
        // destroys such temporaries twice (double free of the captures).
        auto job = [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); };
        auto op = asio::co_spawn(blocking_.get_executor(), std::move(job), asio::use_awaitable);
        co_return co_await std::move(op);
    }

    // Stops the worker threads and joins them; called by the destructor.
    void shutdown();

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
};

}  // namespace zol
