#include "solo/solo_mode.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "rpc/rpc_client.hpp"
#include "solo/solo_miner.hpp"
#include "utils/banner.hpp"
#include "utils/block_on.hpp"
#include "utils/color.hpp"
#include "utils/log.hpp"
#include "utils/redact.hpp"

namespace zol {
namespace {

// How long requests in flight may still take after Ctrl+C, so that a block
// being submitted gets its answer from a node that answers.
constexpr std::chrono::milliseconds kStopGrace{500};

void print_solo_banner() {
    const std::string text =
        framed_banner("  SOLO MINING STARTED - Press Ctrl+C to stop", color::Color::BrightGreen);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Result<void> stopped_before_mining() {
    log::miner().info("Mining stopped successfully.");
    return {};
}

}  // namespace

Result<void> run_solo_mode(MinerConfig config, const SoloTimings& timings, Runtime& runtime,
                           StopSignal& stop, std::shared_ptr<monitor::Telemetry> telemetry) {
    using color::Color;
    auto& log = log::miner();
    log.info("⛏️  Running in solo mining mode");
    log.info("Initializing RPC client...");
    auto client = RpcClient::create(config.rpc_url, runtime);
    // A stop while the node is asked below cuts the request short.
    stop.on_stop([client] { client->stop(kStopGrace); });

    log.info("Testing connection to node...");
    auto connected = runtime.block_on(client->test_connection());
    if (!connected && connected.error().kind == ErrorKind::Stopped)
        return stopped_before_mining();
    if (!connected) {
        const std::string& e = connected.error().message;
        log.error(color::paint("✗ Failed to connect to node: " + e, Color::BrightRed));
        log.error("Please check that:");
        log.error("  1. Node is running");
        log.error("  2. RPC endpoint is correct: {}", redact_url(config.rpc_url));
        log.error("  3. Node is synchronized");
        return connected.take_error();
    }
    log.info(color::paint("✓ Connected to node successfully!", Color::BrightGreen));

    auto info = block_on_value(runtime, client->get_info());
    if (!info && info.error().kind == ErrorKind::Stopped)
        return stopped_before_mining();
    if (info) {
        log.info("Node information:");
        log.info("  Height: {}", info->height);
        log.info("  Difficulty: {}", info->difficulty);
        log.info("  Network hashrate: ~{:.2f} KH/s", network_hashrate_khs(info->difficulty));
        if (!info->synchronized) {
            log.warn("⚠ Node is not synchronized! Mining may not be effective.");
        }
    } else {
        log.warn("Could not get node info: {}", info.error().message);
    }

    log.info("Creating mining coordinator...");
    // The summary showed the configured thread count; the miner resolves
    // what it starts (plan_threads).
    auto miner = std::make_shared<SoloMiner>(config, client, timings, std::move(telemetry));

    stop.on_stop([miner, client] {
        miner->stop();
        // A request the node hangs must not hold the stop up.
        client->stop(kStopGrace);
    });

    print_solo_banner();

    auto mined = miner->start(runtime);
    if (!mined && mined.error().kind != ErrorKind::Stopped) {
        log.error("Mining error: {}", mined.error().message);
        return mined.take_error();
    }
    log.info("Mining stopped successfully.");
    return {};
}

}  // namespace zol
