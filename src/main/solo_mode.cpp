#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/interrupt.hpp"
#include "main/modes.hpp"
#include "mining/block_on.hpp"
#include "mining/solo_miner.hpp"
#include "rpc/rpc_client.hpp"
#include "utils/color.hpp"
#include "utils/cpu_topology.hpp"
#include "utils/log.hpp"
#include "utils/redact.hpp"

namespace zol {
namespace {

// Hidden test hooks, read only here so that end-to-end tests run in seconds:
//   ZOL_TEST_REFRESH_MS  template refresh period
//   ZOL_TEST_STATS_MS    statistics report period
// Unset, empty or malformed values keep the defaults.
std::optional<std::chrono::milliseconds> test_period(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    const std::string_view s(text);
    unsigned long long ms = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec != std::errc() || end != s.data() + s.size() || ms == 0)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

SoloTimings timings_from_environment() {
    SoloTimings timings;
    if (auto refresh = test_period("ZOL_TEST_REFRESH_MS"))
        timings.refresh_period = *refresh;
    if (auto stats = test_period("ZOL_TEST_STATS_MS"))
        timings.stats_period = *stats;
    return timings;
}

// How long requests in flight may still take after Ctrl+C, so that a block
// being submitted gets its answer from a node that answers.
constexpr std::chrono::milliseconds kStopGrace{500};

void print_solo_banner() {
    using color::Color;
    std::string rule;
    for (int i = 0; i < 70; ++i)
        rule += "═";
    std::string text = "\n";
    text.append(color::paint(rule, Color::BrightCyan)).append("\n");
    text.append(color::bold("  SOLO MINING STARTED - Press Ctrl+C to stop", Color::BrightGreen));
    text.append("\n").append(color::paint(rule, Color::BrightCyan)).append("\n\n");
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Result<void> run_solo_mode(MinerConfig config, Runtime& runtime) {
    using color::Color;
    auto& log = log::miner();
    log.info("⛏️  Running in solo mining mode");
    log.info("Initializing RPC client...");
    auto client = RpcClient::create(config.rpc_url, runtime);

    log.info("Testing connection to node...");
    auto connected = runtime.block_on(client->test_connection());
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
    // The summary already showed the configured value; the miner gets the
    // number of threads actually started.
    config.threads = resolve_thread_count(config.threads, config.intensity);
    auto miner = std::make_shared<SoloMiner>(config, client, timings_from_environment());

    auto interactive_stop_flag = std::make_shared<std::atomic<bool>>(true);
    install_interrupt_handler([interactive_stop_flag, miner, client] {
        interactive_stop_flag->store(false);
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
