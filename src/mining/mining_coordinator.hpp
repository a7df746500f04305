#pragma once
// One solo mining run: node check, first template, engine, worker threads,
// and the block submission, statistics and template refresh tasks.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/miner_config.hpp"
#include "mining/mining_stats.hpp"
#include "mining/solo_worker.hpp"
#include "rpc/rpc_client.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"

namespace zol {

struct SoloTimings {
    std::chrono::milliseconds refresh_period{5000};  // template refresh task
    std::chrono::milliseconds template_check{5000};  // workers looking for a new height
    std::chrono::milliseconds stats_period{30000};   // statistics report
};

// Asks the node for a template every `period` (first pass at once) and
// installs it when its height differs from the last one seen.
asio::awaitable<void> template_refresh_task(std::shared_ptr<RpcClient> client,
                                            std::string wallet_address,
                                            std::shared_ptr<std::atomic<bool>> running,
                                            std::shared_ptr<SharedTemplate> current_template,
                                            std::shared_ptr<SharedStats> stats,
                                            std::chrono::milliseconds period);

class MiningCoordinator {
  public:
    // Takes the wallet address and `threads` (the number of workers to start)
    // from `config`. No I/O.
    static std::shared_ptr<MiningCoordinator> create(const MinerConfig& config,
                                                     std::shared_ptr<RpcClient> client,
                                                     SoloTimings timings = {});

    // Runs the mining run on the calling thread (not one of the runtime's):
    // returns an error when mining cannot begin, otherwise success once
    // `running` has been cleared, every worker has ended and the block being
    // submitted, if any, has been handed in.
    Result<void> start(Runtime& runtime);

    // Clears `running`; safe from any thread, e.g. the Ctrl+C handler.
    void stop() { running_->store(false); }

    const std::shared_ptr<std::atomic<bool>>& running() const { return running_; }
    const std::shared_ptr<SharedStats>& stats() const { return stats_; }
    const std::shared_ptr<std::atomic<std::uint64_t>>& total_hashes() const {
        return total_hashes_;
    }

    MiningCoordinator(const MinerConfig& config, std::shared_ptr<RpcClient> client,
                      SoloTimings timings);

  private:
    struct Prepared;
    asio::awaitable<Result<Prepared>> prepare();

    std::string wallet_address_;
    std::shared_ptr<RpcClient> client_;
    std::shared_ptr<SharedStats> stats_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<std::atomic<std::uint64_t>> total_hashes_;
    std::uint64_t threads_;
    SoloTimings timings_;
};

}  // namespace zol
