#include "cli/miner_config.hpp"

#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <system_error>

#include "cli/command_line.hpp"

namespace zol {
namespace {

constexpr const char* kShortDescription = "ZOL Miner - High-performance RandomX miner";
constexpr const char* kLongDescription = "High-performance RandomX miner for Zolnet (ZOL)";

// Unsigned decimal with an optional leading "+"; no blanks, signs or bases.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Decimal floating-point text: optional sign, digits with an optional
// fraction, optional exponent. Words such as "inf" or "nan" are refused.
std::optional<float> parse_float(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty() ||
        !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
        return std::nullopt;
    }
    float value = 0;
    const auto [end, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (ec != std::errc{} || end != body.data() + body.size())
        return std::nullopt;
    return negative ? -value : value;
}

CLI::ConversionError conversion_error(const std::string& value, const std::string& option,
                                      const char* what) {
    return CLI::ConversionError("Invalid value \"" + value + "\" for " + option + ": " + what);
}

// A u64 option: the value text is checked and converted by parse_unsigned.
CLI::Option* add_u64(CLI::App& app, const std::string& names, std::uint64_t& field,
                     const char* value_name, const char* help) {
    const std::string shown = std::to_string(field);
    CLI::Option* option = app.add_option_function<std::string>(
        names,
        [&field, names](const std::string& text) {
            const auto value = parse_unsigned(text);
            if (!value)
                throw conversion_error(text, names, "expected an unsigned 64-bit integer");
            field = *value;
        },
        help);
    option->type_name(value_name)->default_str(shown);
    return option;
}

// Values of strings given by option or environment variable. CLI11 skips a
// variable that is set to the empty string; a set variable still counts.
void apply_empty_environment(const CLI::Option* option, const char* variable, std::string& target,
                             bool& present) {
    if (option->count() != 0)
        return;
    const char* value = std::getenv(variable);
    if (value != nullptr && *value == '\0') {
        target.clear();
        present = true;
    }
}

}  // namespace

WalletParts split_wallet(std::string_view wallet) {
    const std::size_t dot = wallet.find('.');
    if (dot == std::string_view::npos)
        return {std::string(wallet), std::nullopt};
    return {std::string(wallet.substr(0, dot)), std::string(wallet.substr(dot + 1))};
}

Result<void> MinerConfig::validate() const {
    const WalletParts parts = split_wallet(wallet_address);
    const std::string& address = parts.address;
    if (address.empty())
        return make_error("Wallet address is required");
    if (address.size() < 95) {
        return make_error("Invalid wallet address: too short (should be 95+ characters)");
    }
    if (address.front() != '3' && address.front() != '4') {
        return make_error("Invalid wallet address: should start with '3' or '4'");
    }
    for (char ch : address) {
        if (BASE58_ALPHABET.find(ch) == std::string_view::npos) {
            return make_error("Invalid wallet address: contains invalid Base58 characters");
        }
    }
    if (intensity == 0 || intensity > 5)
        return make_error("Intensity must be between 1 and 5");
    // Written so that a NaN fails as well.
    if (!(donate_level >= 0.0f && donate_level <= 5.0f)) {
        return make_error("Donate level must be between 0.0 and 5.0");
    }
    return {};
}

namespace cli {

ParseOutcome parse_command_line(int argc, const char* const* argv) {
    MinerConfig config;

    // "-h" shows the short description, "--help" the long one.
    bool long_help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--")
            break;
        if (arg == "--help")
            long_help = true;
    }

    CLI::App app(long_help ? kLongDescription : kShortDescription, "zol-miner");
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string("zol-miner ") + std::string(kVersion),
                         "Print version");
    app.failure_message(CLI::FailureMessage::help);

    auto* rpc_url = app.add_option("-u,--rpc-url", config.rpc_url, "RPC endpoint URL")
                        ->type_name("RPC_URL")
                        ->envname("ZOL_RPC_URL")
                        ->default_str(std::string(kDefaultRpcUrl));
    auto* wallet = app.add_option("-w,--wallet-address", config.wallet_address,
                                  "Wallet address for mining rewards")
                       ->type_name("WALLET_ADDRESS")
                       ->envname("ZOL_WALLET_ADDRESS")
                       ->option_text("WALLET_ADDRESS REQUIRED (Env:ZOL_WALLET_ADDRESS)");
    std::string worker_id;
    auto* worker =
        app.add_option("--worker-id", worker_id,
                       "Worker ID/name (optional, defaults to auto-generated from wallet)")
            ->type_name("WORKER_ID")
            ->envname("ZOL_WORKER_ID");
    add_u64(app, "-t,--threads", config.threads, "THREADS",
            "Number of mining threads (0 = auto-detect)");
    app.add_option_function<std::string>(
           "-i,--intensity",
           [&config](const std::string& text) {
               const auto value = parse_unsigned(text);
               if (!value || *value > std::numeric_limits<std::uint8_t>::max()) {
                   throw conversion_error(text, "--intensity", "expected an integer in 0..255");
               }
               config.intensity = static_cast<std::uint8_t>(*value);
           },
           "Mining intensity (1-5, higher = more CPU usage)")
        ->type_name("INTENSITY")
        ->default_str(std::to_string(config.intensity));
    app.add_flag("-d,--debug", config.debug, "Enable debug logging");
    app.add_flag("-q,--quiet", config.quiet, "Quiet mode (minimal output)");
    add_u64(app, "--stats-interval", config.stats_interval, "STATS_INTERVAL",
            "Update interval for stats (seconds)");
    add_u64(app, "--refresh-interval", config.refresh_interval, "REFRESH_INTERVAL",
            "Refresh interval for new work (seconds)");
    std::string config_path;
    auto* config_option =
        app.add_option("-c,--config", config_path, "Config file path")->type_name("CONFIG");
    app.add_flag("--fast-mode", config.fast_mode, "Enable RandomX fast mode (requires 2GB RAM)");
    std::string cpu_affinity;
    auto* affinity = app.add_option("--cpu-affinity", cpu_affinity,
                                    "CPU affinity (comma-separated core IDs, e.g., \"0,1,2,3\")")
                         ->type_name("CPU_AFFINITY");
    app.add_option_function<std::string>(
           "--donate-level",
           [&config](const std::string& text) {
               const auto value = parse_float(text);
               if (!value)
                   throw conversion_error(text, "--donate-level", "expected a number");
               config.donate_level = *value;
           },
           "Donate percentage (0.0-5.0)")
        ->type_name("DONATE_LEVEL")
        ->default_str("1.0");

    ParseOutcome outcome;
    std::ostringstream out;
    std::ostringstream err;
    try {
        app.parse(argc, argv);
        bool present = wallet->count() != 0;
        apply_empty_environment(wallet, "ZOL_WALLET_ADDRESS", config.wallet_address, present);
        if (!present)
            throw CLI::RequiredError("--wallet-address");
        bool unused = false;
        apply_empty_environment(rpc_url, "ZOL_RPC_URL", config.rpc_url, unused);
        bool has_worker = worker->count() != 0;
        apply_empty_environment(worker, "ZOL_WORKER_ID", worker_id, has_worker);
        if (has_worker)
            config.worker_id = worker_id;
        if (config_option->count() != 0)
            config.config = config_path;
        if (affinity->count() != 0)
            config.cpu_affinity = cpu_affinity;
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, out, err);
        outcome.exit_status = code == 0 ? 0 : 2;
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }
    outcome.config = std::move(config);
    return outcome;
}

}  // namespace cli

MinerConfig MinerConfig::from_command_line(int argc, char** argv) {
    cli::ParseOutcome outcome = cli::parse_command_line(argc, argv);
    if (outcome.config)
        return std::move(*outcome.config);
    std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
    std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(outcome.exit_status);
}

}  // namespace zol
