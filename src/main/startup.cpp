/*
 * Takes the program from its arguments to its exit status. run_main_task parses and validates the
 * configuration, settles the RandomX mode, starts monitoring, then stays in the pool or solo mode
 * until that returns. One StopSignal links the interrupt handler with the mode, and one telemetry
 * object is shared by the mode, the watcher thread and the HTTP server. The configuration is
 * completed step by step and then moved into the mode, so whatever later steps need is taken from
 * it beforehand.
 */
#include "main/startup.hpp"

#include <array>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include <memory>

#include "cli/command_line.hpp"
#include "main/interrupt.hpp"
#include "main/run_timings.hpp"
#include "monitor/http_server.hpp"
#include "monitor/monitor_thread.hpp"
#include "monitor/service_notify.hpp"
#include "monitor/telemetry.hpp"
#include "pool/pool_supervisor.hpp"
#include "solo/solo_mode.hpp"
#include "utils/banner.hpp"
#include "utils/color.hpp"
#include "utils/fatal.hpp"
#include "utils/log.hpp"
#include "utils/memory_info.hpp"
#include "utils/quote.hpp"
#include "utils/redact.hpp"

namespace zol {
namespace {

using color::Color;

// ZOL MINER in block letters; every line is 70 columns wide.
constexpr std::array<std::string_view, 6> kLetters = {
    "  ▄▄▄▄▄▄  ▄▄▄▄▄▄  ▄▄          ▄▄▄    ▄▄▄ ▄▄ ▄▄▄    ▄▄ ▄▄▄▄▄▄▄ ▄▄▄▄▄▄  ",
    " ╚═══██╔╝██╔═══██╗██║         ████╗ ████║██║████╗  ██║██╔════╝██╔══██╗",
    "   ▄██╔╝ ██║   ██║██║         ██╔████╔██║██║██╔██╗ ██║█████╗  ██████╔╝",
    " ▄██╔═╝  ██║   ██║██║         ██║╚██╔╝██║██║██║╚██╗██║██╔══╝  ██╔══██╗",
    " ███████╗▀██████╔╝███████╗    ██║ ╚═╝ ██║██║██║ ╚████║███████╗██║  ██║",
    "  ▀▀▀▀▀▀╝  ▀▀▀▀═╝ ▀▀▀▀▀▀═╝    ▀▀═╝    ▀▀╝▀▀╝▀▀╝   ▀▀▀╝▀▀▀▀▀▀═╝▀▀╝  ▀▀╝",
};

void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_error(const Error& error) {
    const std::string line = "Error: " + quote_escaped(error.message) + "\n";
    // Standard output is flushed first, so that lines printed before the error also appear before
    // it when both streams go to one terminal.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Follows SIGHUP: the log file is opened again under its path, so that a
// file moved away by logrotate is replaced by a new one.
void reopen_log_on_hangup() {
    install_hangup_handler([] {
        log::miner().info("Received SIGHUP, reopening the log file");
        if (auto reopened = log::reopen_log_file(); !reopened)
            log::miner().warn("{}; logging on to the previous file", reopened.error().message);
    });
}

// The process's one stop, fed by the interrupt handler's thread, which
// outlives every stage (never destroyed).
StopSignal& process_stop() {
    // Only the pointer is static. A static object would be destroyed at exit while the interrupt
    // thread might still call request() on it. The language makes the first call's initialisation
    // thread-safe, so the handler and the main task may race to it.
    static StopSignal* stop = new StopSignal;
    return *stop;
}

}  // namespace

std::string banner_text() {
    // Seven spaces and a rule of 63 add up to the 70 columns of the block letters.
    const std::string rule = "       " + horizontal_rule(63) + "\n";
    std::string text = "\n";
    for (std::string_view line : kLetters) {
        text += line;
        text += '\n';
    }
    text += '\n';
    text += rule;
    text += "             Zolnet High-Performance Miner v";
    text += kVersion;
    text += '\n';
    text += rule;
    text += '\n';
    return text;
}

void print_banner() {
    write_stdout(banner_text());
}

RandomXModeChoice resolve_randomx_mode(MinerConfig& config, const MemoryInfo& memory) {
    // Stays empty for Auto, which leaves the pick to choose_randomx_mode and the memory figures.
    std::optional<RandomXMode> asked;
    switch (config.randomx_mode_asked()) {
        case RandomXModeSetting::Auto:
            break;
        case RandomXModeSetting::Fast:
            asked = RandomXMode::Fast;
            break;
        case RandomXModeSetting::Light:
            asked = RandomXMode::Light;
            break;
    }
    RandomXModeChoice choice = choose_randomx_mode(asked, memory);
    // Both fields are set from the choice made, not from what was asked, and are written together
    // so that they agree. After this the setting is no longer Auto.
    config.fast_mode = choice.mode == RandomXMode::Fast;
    config.randomx_mode = config.fast_mode ? RandomXModeSetting::Fast : RandomXModeSetting::Light;
    return choice;
}

void print_configuration(const MinerConfig& config) {
    auto& log = log::miner();
    const auto value = [](std::string_view text) { return color::paint(text, Color::BrightWhite); };
    log.info("{}", color::bold("Configuration:", Color::BrightBlue));
    log.info("  RPC URL: {}", value(redact_url(config.rpc_url)));
    log.info("  Wallet: {}", value(config.wallet_address));
    log.info("  Threads: {}", value(std::to_string(config.threads)));
    if (config.intensity)
        log.info("  Intensity: {}/5", value(std::to_string(*config.intensity)));
    else
        log.info("  Intensity: {}", value("auto"));
    // Reads fast_mode, so resolve_randomx_mode must have run before; otherwise the line could name
    // a mode the run does not use.
    log.info("  RandomX Mode: {}", config.fast_mode
                                       ? color::paint("Fast (2GB RAM)", Color::BrightGreen)
                                       : color::paint("Light (256MB RAM)", Color::BrightYellow));
}

std::string stopped_banner_text() {
    return framed_banner("  MINER STOPPED", Color::BrightYellow);
}

void print_stopped_banner() {
    write_stdout(stopped_banner_text());
}

void end_stalled_run(std::uint32_t thread, std::chrono::milliseconds limit,
                     const monitor::ServiceNotifier& notifier) {
    // The limit is turned into seconds as a floating-point number, so 1500 ms reads "1.5 s" and
    // 90000 ms reads "90 s".
    const std::string message =
        fmt::format("Mining thread {} has not finished a batch for {:g} s while a job was there",
                    thread, std::chrono::duration<double>(limit).count());
    log::miner().error("{}; stopping the miner", message);
    // The service manager is told, and buffered output is written, before fatal_exit, because
    // nothing after that call runs.
    notifier.stopping();
    std::fflush(stdout);
    fatal_exit("Error: " + quote_escaped(message), ExitStatus::Failure);
}

int run_main_task(int argc, char** argv, Runtime& runtime) {
    // Comes first because the steps below, including the signal handlers, write through the
    // loggers.
    log::setup_logging();
    // From here on Ctrl+C and SIGTERM are clean stops, whatever the miner is
    // doing; the modes set what a stop does to their work.
    install_interrupt_handler([] { process_stop().request(); });

    cli::ParseOutcome parsed = cli::parse_command_line(argc, argv);
    // Without a configuration the parser has already decided the outcome: its two texts go to
    // their streams and its status becomes the exit status.
    if (!parsed.config) {
        write_stdout(parsed.out);
        std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
        std::fflush(stderr);
        return parsed.exit_status;
    }
    // A stop that arrived during parsing ends the run here as a success. Later ones are left to
    // the mode, which gets the same signal.
    if (process_stop().requested()) {
        print_stopped_banner();
        return exit_code(ExitStatus::Success);
    }
    MinerConfig config = std::move(*parsed.config);
    log::set_verbosity(log::verbosity_from(config.debug, config.quiet));

    print_banner();
    // Validation precedes every step that acts on the settings, such as opening the log file or
    // binding the HTTP port.
    if (auto valid = config.validate(); !valid) {
        write_error(valid.error());
        return exit_code(ExitStatus::Failure);
    }
    if (config.log_file) {
        if (auto opened = log::open_log_file(*config.log_file); !opened) {
            write_error(opened.error());
            return exit_code(ExitStatus::Failure);
        }
        // Installed only once a log file is open, since the handler has nothing to reopen
        // otherwise.
        reopen_log_on_hangup();
    }
    // Must come before the summary and before the configuration is handed over, as both rely on
    // the resolved mode.
    const RandomXModeChoice randomx = resolve_randomx_mode(config, read_memory_info());
    print_configuration(config);
    log::miner().info("{}", randomx.reason);
    write_stdout("\n");

    // Worked out now because the configuration is moved away when the mode starts.
    const bool pool = is_pool_url(config.rpc_url);
    const RunTimings timings = build_run_timings(config);
    // An intensity of 0 in the run's facts stands for auto, which the configuration expresses as
    // an empty value.
    auto telemetry = std::make_shared<monitor::Telemetry>(monitor::RunFacts{
        pool ? "pool" : "solo", config.intensity.value_or(0), std::string(kVersion)});
    auto notifier = std::make_shared<const monitor::ServiceNotifier>();
    std::unique_ptr<monitor::HttpServer> http;
    // The port is dereferenced and narrowed to 16 bits below, so this condition must hold only
    // when a port is set, and the port must already be in range.
    if (config.serves_http()) {
        monitor::HttpSettings settings;
        settings.host = config.http_host;
        settings.port = static_cast<std::uint16_t>(*config.http_port);
        settings.token = config.http_token;
        auto started = monitor::HttpServer::start(settings, telemetry);
        // A monitoring server that was asked for but cannot start ends the run before any mining
        // begins.
        if (!started) {
            write_error(started.error());
            return exit_code(ExitStatus::Failure);
        }
        http = std::move(started).value();
        log::miner().info("Monitoring on http://{}:{}/ (/metrics, /api/summary){}",
                          settings.host.find(':') != std::string::npos ? "[" + settings.host + "]"
                                                                       : settings.host,
                          http->port(), settings.token ? ", token required" : "");
    }
    const std::chrono::milliseconds stall_limit = timings.monitor.stall_limit;
    // The callback holds its own reference to the notifier and a copy of the limit. It does not
    // return, because end_stalled_run ends the process.
    monitor::MonitorThread watcher(telemetry, timings.monitor, notifier,
                                   [notifier, stall_limit](std::uint32_t thread) {
                                       end_stalled_run(thread, stall_limit, *notifier);
                                   });

    StopSignal& stop = process_stop();
    // Blocks for the whole of the mining. `config` is moved from in either branch and must not be
    // read afterwards.
    Result<void> outcome =
        pool ? run_pool_supervisor(std::move(config), timings.pool, timings.supervisor, runtime,
                                   stop, telemetry)
             : run_solo_mode(std::move(config), timings.solo, runtime, stop, telemetry);
    // Runs after success and failure alike, before the outcome is looked at, so monitoring is shut
    // down on both paths.
    notifier->stopping();
    watcher.stop();
    if (http)
        http->stop();
    if (!outcome) {
        write_error(outcome.error());
        return exit_code(ExitStatus::Failure);
    }
    print_stopped_banner();
    return exit_code(ExitStatus::Success);
}

}  // namespace zol
