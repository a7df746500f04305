#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "mining/mining_stats.hpp"
#include "mining/solo_worker.hpp"

namespace zol {

// Fills `stats` from the hash counter and the current template and prints
// the report: at once, then every `period`, until `running` is false.
asio::awaitable<void> solo_stats_task(std::shared_ptr<SharedStats> stats,
                                      std::shared_ptr<std::atomic<bool>> running,
                                      std::shared_ptr<std::atomic<std::uint64_t>> total_hashes,
                                      std::chrono::steady_clock::time_point start_moment,
                                      std::shared_ptr<SharedTemplate> current_template,
                                      std::chrono::milliseconds period = std::chrono::seconds(30));

}  // namespace zol
