/*
 * Runs pool mining from the configured URLs until a stop or an error. Each round of the main loop
 * connects in the background under a time limit, gives the client to a PoolMiner, blocks while it
 * mines and then judges why it ended. A return to the first pool and a second login in the
 * standard dialect start another round at once; other errors go back to the caller. Pool index,
 * failure count, dialects and hashing threads live in the caller's state, so the next call carries
 * on from them. While a backup is mined, a probe thread tries the first pool.
 */
#include "pool/pool_mode.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "utils/banner.hpp"
#include "utils/channel.hpp"
#include "utils/color.hpp"
#include "utils/cpu_topology.hpp"
#include "utils/fingerprint.hpp"
#include "utils/log.hpp"
#include "utils/parse_number.hpp"
#include "utils/redact.hpp"

namespace zol {
namespace {

using ConnectResult = Result<std::shared_ptr<StratumClient>>;
// Carries the outcome of the blocking connect to the run, which may have
// stopped waiting; an outcome nobody takes is dropped with the channel, and
// a client in it is closed then. An empty outcome: the run stopped.
using ConnectOutcome = std::shared_ptr<ConnectResult>;

// Takes the endpoint, texts and options by value, because the coroutine can still be running after
// connect_within has given up and returned. The runtime is only pointed to and has to outlive it.
asio::awaitable<void> connect_in_background(Runtime* runtime, ChannelSender<ConnectOutcome> out,
                                            StratumEndpoint endpoint, std::string worker_id,
                                            StratumTimings timings, StratumOptions options,
                                            std::shared_ptr<const std::atomic<bool>> abandon) {
    ConnectOutcome result;
    try {
        // The blocking work needs a default-constructible result, and is a
        // named local: GCC 12 destroys lambda temporaries of a co_await
        // expression twice.
        auto job = [endpoint, worker_id, timings, options, abandon]() mutable {
            return std::make_shared<ConnectResult>(StratumClient::connect(
                endpoint.host, endpoint.port, std::move(worker_id), timings, abandon, options));
        };
        result = co_await runtime->spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        // An exception becomes an ordinary error result, so the receiver gets an answer instead of
        // waiting out the whole limit.
        result = std::make_shared<ConnectResult>(
            make_error(std::string("Failed to spawn connection task: ") + e.what()));
    }
    (void)out.send(std::move(result));
}

// Waits for whichever comes first: the connect's outcome, the null outcome sent by a stop, or the
// limit. Only the first message in the channel is read.
Result<std::shared_ptr<StratumClient>> connect_within(
    Runtime& runtime, const StratumEndpoint& endpoint, const std::string& worker_id,
    const PoolTimings& timings, const StratumOptions& options, const RunStop& shutdown) {
    auto channel = make_channel<ConnectOutcome>();
    const ChannelSender<ConnectOutcome> sender = std::move(channel.first);
    ChannelReceiver<ConnectOutcome> outcomes = std::move(channel.second);
    // Set when this run stops waiting: the attempt then ends quietly.
    auto abandon = std::make_shared<std::atomic<bool>>(false);
    runtime.spawn(connect_in_background(&runtime, sender, endpoint, worker_id, timings.client,
                                        options, abandon));
    // A stop ends the wait at once, with an empty outcome.
    const std::stop_callback stop_waiting(shutdown.token(), [sender, abandon] {
        // When the stop was requested before this point, the callback runs inside the constructor,
        // and the null outcome is already queued when the wait below begins.
        abandon->store(true);
        (void)sender.send(nullptr);
    });
    std::optional<ConnectOutcome> outcome = outcomes.receive_for(timings.connect_limit);
    // Two empty cases are told apart from a result here: no value at all after the limit, and a
    // value holding a null pointer after a stop.
    if (outcome && *outcome)
        return std::move(**outcome);
    abandon->store(true);
    // The stop is tested before the timeout is reported, because run_pool_mode counts a timeout as
    // a failure of the pool but not an error of kind Stopped.
    if (shutdown.requested())
        return make_error("Connection attempt stopped", ErrorKind::Stopped);
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(timings.connect_limit).count();
    return make_error("Connection timeout after " + std::to_string(secs) + " seconds",
                      ErrorKind::Transport);
}

void print_pool_banner() {
    const std::string text =
        framed_banner("  POOL MINING STARTED - Press Ctrl+C to stop", color::Color::BrightGreen);
    // The flush brings the banner out before mining blocks this thread, also when stdout is
    // buffered.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Result<StratumEndpoint> parse_stratum_url(std::string_view url) {
    if (!url.starts_with(kPoolUrlScheme))
        return make_error("URL must start with stratum+tcp://", ErrorKind::Configuration);
    // A loop, so a repeated scheme is removed as often as it occurs. This also covers a TLS URL
    // whose remainder begins with the plain scheme again, since parse_pool_url puts one more in
    // front.
    while (url.starts_with(kPoolUrlScheme))
        url.remove_prefix(kPoolUrlScheme.size());

    const auto bad_format = [] {
        return make_error("Invalid Stratum URL format. Expected: stratum+tcp://host:port",
                          ErrorKind::Configuration);
    };
    std::string_view host;
    std::string_view port_text;
    if (url.starts_with('[')) {
        // An IPv6 literal: [address]:port.
        const std::size_t close = url.find(']');
        // The npos test has to come first, as the later ones calculate with the position. A
        // position of 1 means empty brackets. When the bracket is the last character, substr
        // yields an empty view, which differs from the colon and is refused.
        if (close == std::string_view::npos || close == 1 || url.substr(close + 1, 1) != ":")
            return bad_format();
        host = url.substr(1, close - 1);
        // Only the characters are checked here, not the form of the address; the dot admits an
        // IPv4 tail.
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return bad_format();
        // For "[a::b]:80" the closing bracket is at 5, so the host is the 4 characters from 1 and
        // the port text starts at 7.
        port_text = url.substr(close + 2);
    } else {
        const std::size_t colon = url.find(':');
        if (colon == std::string_view::npos)
            return bad_format();
        host = url.substr(0, colon);
        port_text = url.substr(colon + 1);
    }
    // Catches an IPv6 address without brackets: "a::b:80" was split at its first colon into host
    // "a" and port text ":b:80".
    if (port_text.find(':') != std::string_view::npos)
        return bad_format();
    const auto port = parse_unsigned(port_text);
    // The range is checked before the cast to 16 bits, which would turn 65536 into 0.
    if (!port || *port > 65535)
        return make_error("Invalid port number", ErrorKind::Configuration);
    return StratumEndpoint{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::string StratumEndpoint::text() const {
    // In a parsed endpoint a colon in the host can only come from the bracketed form, since the
    // other form ends the host at the first colon. Putting the brackets back gives text that
    // parses to the same host and port.
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A TLS URL is rewritten with the plain scheme, so that one parser does the splitting and
// checking, and tls is set only on success. A URL with none of the TLS schemes goes to that parser
// as it is, which refuses unknown schemes.
Result<StratumEndpoint> parse_pool_url(std::string_view url) {
    for (std::string_view scheme : kPoolTlsSchemes) {
        if (url.starts_with(scheme)) {
            auto endpoint = parse_stratum_url(std::string(kPoolUrlScheme) +
                                              std::string(url.substr(scheme.size())));
            if (endpoint)
                endpoint->tls = true;
            return endpoint;
        }
    }
    return parse_stratum_url(url);
}

std::string choose_worker_id(const std::optional<std::string>& configured,
                             const WalletParts& wallet) {
    if (configured)
        return *configured;
    if (wallet.suffix)
        return *wallet.suffix;
    // An address shorter than 8 bytes is used whole, as substr stops at its end.
    return "worker_" + wallet.address.substr(0, 8);
}

namespace {

// Tries the first pool every `period` while mining goes on at a backup: once
// a login there gets its first job, `reachable` is set and the backup
// connection is closed, which ends the run as a lost connection.
class FirstPoolProbe {
  public:
    FirstPoolProbe(StratumEndpoint endpoint, std::string worker_id, PoolAccount account,
                   StratumOptions options, StratumTimings timings, std::chrono::milliseconds period,
                   std::shared_ptr<StratumClient> in_use)
        : abandon_(std::make_shared<std::atomic<bool>>(false)) {
        // The connect in progress looks at the flag, the wait at the stop.
        abandoned_.on_request([abandon = abandon_] { abandon->store(true); });
        // The copies are needed because the thread outlives the constructor's parameters. It is
        // started last, when the flags and the stop it uses through this have been set up.
        thread_ = std::thread([=, this] {
            // The wait comes first: with the default period the first attempt is made 60 seconds
            // after the probe starts, and a failed one returns here to wait again.
            while (abandoned_.sleep_for(period)) {
                auto client = StratumClient::connect(endpoint.host, endpoint.port, worker_id,
                                                     timings, abandon_, options);
                if (!client)
                    continue;
                (void)(*client)->start_reader();
                const auto job = (*client)->login(account.wallet, account.password);
                // A refused zolnet login still counts as reaching the pool when the answer shows
                // the standard dialect; run_pool_mode then logs in there with that dialect.
                const bool standard = !job && options.dialect == PoolDialect::Zolnet &&
                                      (*client)->pool_speaks_standard_dialect();
                (*client)->finish();
                if (job || standard) {
                    // Both flags are set before the backup connection is closed. The close makes
                    // the miner's start return, and the run then reads them to tell this switch
                    // from a real loss.
                    speaks_standard_.store(standard);
                    reachable_.store(true);
                    in_use->close();
                    return;
                }
            }
        });
    }
    ~FirstPoolProbe() {
        // The request has to precede the join: it ends the loop's wait and, through the hook, sets
        // the flag watched by a connect in progress.
        abandoned_.request();
        thread_.join();
    }
    bool reachable() const { return reachable_.load(); }
    bool speaks_standard() const { return speaks_standard_.load(); }

  private:
    RunStop abandoned_;
    std::shared_ptr<std::atomic<bool>> abandon_;
    std::atomic<bool> reachable_{false};
    std::atomic<bool> speaks_standard_{false};
    std::thread thread_;
};

}  // namespace

Result<void> run_pool_mode(MinerConfig config, std::shared_ptr<RunStop> shutdown, Runtime& runtime,
                           const PoolTimings& timings, bool& mining_started, PoolModeState& state,
                           std::shared_ptr<monitor::Telemetry> telemetry) {
    auto& log = log::miner();
    log.info("🏊 Running in Stratum pool mode");

    // The first pool, then the backups in order.
    std::vector<std::string> urls{config.rpc_url};
    urls.insert(urls.end(), config.backup_urls.begin(), config.backup_urls.end());
    std::vector<StratumEndpoint> endpoints;
    // All URLs are parsed before the first connection, so a mistyped backup is reported at once
    // and not when it is first needed. A backup's error names its URL, redacted.
    for (std::size_t i = 0; i < urls.size(); ++i) {
        auto endpoint = parse_pool_url(urls[i]);
        if (!endpoint) {
            if (i == 0)
                return endpoint.take_error();
            return make_error(
                "--backup-url " + redact_url(urls[i]) + ": " + endpoint.error().message,
                ErrorKind::Configuration);
        }
        endpoints.push_back(std::move(endpoint).value());
    }
    // Keeps the dialects learnt in earlier calls and adds empty entries for the rest. The size
    // stays fixed from here on, so the reference taken in the loop below remains valid.
    state.dialects.resize(endpoints.size());
    if (state.pool >= endpoints.size())
        state.pool = 0;

    WalletParts wallet = split_wallet(config.wallet_address);
    const std::string worker_id = choose_worker_id(config.worker_id, wallet);
    const PoolAccount account{wallet.address, config.pool_password, config.nicehash};

    std::optional<Fingerprint> pin;
    if (config.tls_fingerprint) {
        auto parsed = parse_fingerprint(*config.tls_fingerprint);
        if (!parsed)
            return make_error("--tls-fingerprint " + parsed.error().message,
                              ErrorKind::Configuration);
        pin = *parsed;
    }
    // The connection options of pool `index`; the pin belongs to the first pool.
    const auto options_for = [&](std::size_t index) {
        StratumOptions options;
        options.tls.enabled = endpoints[index].tls;
        if (index == 0)
            options.tls.pin = pin;
        // An undecided dialect is tried as zolnet; the answer to that login then settles the
        // choice.
        options.dialect = state.dialects[index].value_or(PoolDialect::Zolnet);
        return options;
    };
    // A failed run: after the loss and one failed reconnection, the next pool.
    const auto note_failure = [&] {
        // With two pools, a loss raises the count from 0 to 1 and stays; a failed reconnection
        // makes it 2, which moves pool from 0 to 1 and clears the count. A successful login in
        // between clears it too. With a single pool nothing is counted.
        if (endpoints.size() < 2 || ++state.failures < 2)
            return;
        state.pool = (state.pool + 1) % endpoints.size();
        state.failures = 0;
        log.info("Switching to {} pool: {}", state.pool == 0 ? "the first" : "a backup",
                 endpoints[state.pool].text());
    };

    for (;;) {
        const std::size_t index = state.pool;
        const StratumEndpoint& endpoint = endpoints[index];
        log.info("Pool: {}{}{}", endpoint.text(), endpoint.tls ? " (TLS)" : "",
                 index == 0 ? "" : " (backup)");
        log.info("Wallet: {}", wallet.address);
        log.info("Worker ID: {}", worker_id);
        // A reference into state, so a dialect chosen in this round, also by the login callback,
        // is still known in later rounds and calls.
        std::optional<PoolDialect>& dialect = state.dialects[index];
        if (!dialect && config.pool_dialect != DialectChoice::Auto) {
            dialect = config.pool_dialect == DialectChoice::Cryptonote ? PoolDialect::Cryptonote
                                                                       : PoolDialect::Zolnet;
            log.info("Pool dialect: {} (--pool-dialect)", dialect_name(*dialect));
        }
        // Built only now, because options_for reads the dialect that the lines above may just have
        // stored.
        const StratumOptions options = options_for(index);

        log.info("Connecting to Stratum pool...");
        auto client = connect_within(runtime, endpoint, worker_id, timings, options, *shutdown);
        if (!client) {
            if (client.error().kind != ErrorKind::Stopped)
                note_failure();
            return client.take_error();
        }
        // Keeps a share of the client, whose other pointer is moved into the miner below; the
        // probe and the checks after mining need it.
        const std::shared_ptr<StratumClient> connection = client.value();

        log.info("Creating Stratum mining coordinator...");
        // The threads, their memory, the tuner's choices, the counts and the
        // RandomX state outlive each connection.
        if (!state.hashing || state.hashing->stopped())
            state.hashing = std::make_shared<PoolHashing>(config, timings.tuning, telemetry);
        auto miner = std::make_shared<PoolMiner>(account, std::move(client.value()), state.hashing,
                                                 runtime, timings);
        if (telemetry)
            miner->set_telemetry(telemetry, redact_url(urls[index]));
        const bool choosing = !dialect.has_value();
        // The captured references stay valid because the callback is run only from start, which
        // blocks within this round. It is reached only after a login has returned a job, which
        // proves the zolnet default right.
        miner->on_login([&state, &log, &dialect, choosing] {
            state.failures = 0;
            if (choosing) {
                dialect = PoolDialect::Zolnet;
                log.info("Pool dialect: zolnet (the pool accepted the zolnet login)");
            }
        });
        // Ctrl+C stops this connection and the threads.
        const std::stop_callback stop_mining(shutdown->token(), [miner] {
            // If the stop came before this registration, this runs at once, ahead of start. The
            // failed login there is then taken as a user stop, since stop_requested_ is already
            // set.
            log::pool().info("Stopping mining...");
            miner->stop();
        });

        std::optional<FirstPoolProbe> probe;
        if (index != 0) {
            probe.emplace(endpoints[0], worker_id, account, options_for(0), timings.client,
                          timings.first_pool_retry, connection);
        }

        print_pool_banner();

        auto mined = miner->start();
        // The reader ends here, so that nothing of this connection is logged
        // after the run's last line.
        connection->finish();
        // The probe's findings are copied before reset destroys it. The reset joins its thread, so
        // two probes never run side by side when the loop goes round.
        const bool back_to_first = probe && probe->reachable();
        const bool first_is_standard = probe && probe->speaks_standard();
        probe.reset();
        // Written after each connection has ended, so the caller sees the value of the last one
        // that was made.
        mining_started = connection->received_first_job();
        // The error from the closed backup connection is passed over here, as the probe caused it,
        // and it does not count as a failure. A stop takes precedence and falls through to the
        // end.
        if (back_to_first && !shutdown->requested()) {
            state.pool = 0;
            state.failures = 0;
            if (first_is_standard)
                state.dialects[0] = PoolDialect::Cryptonote;
            log.info("Switching back to the first pool: {}", endpoints[0].text());
            continue;
        }
        // Only an undecided dialect gets here, and the assignment below decides it, so this second
        // login happens at most once for a pool. It skips note_failure, since the pool did answer.
        if (!mined && !dialect && !mining_started && connection->pool_speaks_standard_dialect()) {
            // The answer to the zolnet login shows a standard-dialect pool:
            // log in again in its dialect, at once.
            dialect = PoolDialect::Cryptonote;
            log.info(
                "Pool dialect: cryptonote (the pool answered the zolnet login as a "
                "standard pool: {})",
                mined.error().message);
            continue;
        }
        // A stop that ended a RandomX build is a stop like any other.
        if (!mined && mined.error().kind != ErrorKind::Stopped) {
            // May move state.pool on, but the error is returned all the same: the next pool is
            // used when the caller runs this again with the same state.
            note_failure();
            log.error("Mining error: {}", mined.error().message);
            return mined;
        }
        log.info("Mining stopped successfully.");
        // A stop during mining is a success, unlike one during the connect, which has returned its
        // error of kind Stopped above.
        return {};
    }
}

}  // namespace zol
