#include "utils/runtime.hpp"

#include <algorithm>

namespace zol {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
    if (worker_threads == 0)
        worker_threads = 2;
    threads_.reserve(worker_threads);
    for (unsigned i = 0; i < worker_threads; ++i)
        threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable())
            t.join();
    }
    threads_.clear();
    blocking_.stop();
    blocking_.join();
}

}  // namespace zol
