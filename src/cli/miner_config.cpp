/*
 * Turns an argument list, environment variables and an optional TOML file into a MinerConfig, and
 * separately checks a finished configuration for values out of range or in conflict. Options
 * registers the settings with CLI11, whose callbacks write straight into its MinerConfig.
 * parse_command_line lets CLI11 take arguments and non-empty variables first, then adds the empty
 * variables, then the file; the later steps skip an option whose count() is already nonzero, so
 * this order is the precedence. CheckedToml vets the text before CLI11's reader sees it. Ranges
 * are left to MinerConfig::validate, which the parser does not call.
 */
#include "cli/miner_config.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include "cli/command_line.hpp"
#include "monitor/http_access.hpp"
#include "utils/cpu_affinity.hpp"
#include "utils/fatal.hpp"
#include "utils/fingerprint.hpp"
#include "utils/parse_number.hpp"
#include "utils/quote.hpp"
#include "utils/trim.hpp"

namespace zol {
namespace {

constexpr const char* kShortDescription = "ZOL Miner - High-performance RandomX miner";
constexpr const char* kLongDescription = "High-performance RandomX miner for Zolnet (ZOL)";

// Decimal floating-point text: optional sign, digits with an optional
// fraction, optional exponent. Words such as "inf" or "nan" are refused.
std::optional<float> parse_float(std::string_view text) {
    // The sign is taken off by hand because std::from_chars does not accept a leading '+'. For
    // "-1.5" the rest is "1.5" and the result is negated at the end.
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // from_chars would accept "inf" and "nan", so the first character must be a digit or a point.
    // This also refuses a lone sign, which leaves nothing, and a second sign as in "+-1".
    if (body.empty() ||
        !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
        return std::nullopt;
    }
    float value = 0;
    const auto [end, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Both tests are needed: "1.5x" parses without an error code but stops before the end, while
    // "1e99" is read to the end but does not fit a float.
    if (ec != std::errc{} || end != body.data() + body.size())
        return std::nullopt;
    return negative ? -value : value;
}

// An absent value passes, since it means the setting was not given. Zero is refused along with
// anything above the maximum; `what` starts the message.
Result<void> check_interval(const std::optional<std::uint64_t>& seconds, const char* what) {
    if (seconds && (*seconds < 1 || *seconds > kMaxIntervalSeconds)) {
        return make_error(std::string(what) + " must be between 1 and " +
                          std::to_string(kMaxIntervalSeconds) + " seconds");
    }
    return {};
}

}  // namespace

// Cuts at the first dot only: "abc.rig.1" gives the address "abc" and the second part "rig.1". A
// trailing dot gives an empty second part, which differs from the nullopt returned when there is
// no dot.
WalletParts split_wallet(std::string_view wallet) {
    const std::size_t dot = wallet.find('.');
    if (dot == std::string_view::npos)
        return {std::string(wallet), std::nullopt};
    return {std::string(wallet.substr(0, dot)), std::string(wallet.substr(dot + 1))};
}

// Stops at the first failure, so the order of the checks decides which message the user sees. The
// address is tested for emptiness before its first character is read.
Result<void> MinerConfig::validate() const {
    const WalletParts parts = split_wallet(wallet_address);
    const std::string& address = parts.address;
    if (address.empty())
        return make_error("Wallet address is required");
    // Only the part before the dot is measured, so a long worker suffix cannot make a short
    // address pass. The Base58 check below leaves the suffix out as well.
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
    if (intensity && (*intensity < kMinIntensity || *intensity > kMaxIntensity))
        return make_error("Intensity must be between 1 and 5");
    // Written so that a NaN fails as well.
    if (!(donate_level >= 0.0f && donate_level <= 5.0f)) {
        return make_error("Donate level must be between 0.0 and 5.0");
    }
    if (auto stats = check_interval(stats_interval, "Stats interval"); !stats)
        return stats;
    if (auto refresh = check_interval(refresh_interval, "Refresh interval"); !refresh)
        return refresh;
    // Fast mode together with the automatic or the fast setting is accepted; only an explicit
    // light setting conflicts.
    if (fast_mode && randomx_mode == RandomXModeSetting::Light)
        return make_error("--fast-mode and --randomx-mode light contradict each other");
    // The port is held in 64 bits until here, so 70000 arrives as 70000 and is refused instead of
    // wrapping to 4464.
    if (http_port && *http_port > 65535)
        return make_error("HTTP port must be between 0 and 65535");
    // Host and token are examined only when HTTP is served; otherwise an unusable token goes
    // unreported.
    if (serves_http()) {
        if (http_host.empty())
            return make_error("HTTP host must not be empty");
        if (http_token) {
            // An empty token can really arrive, because ZOL_HTTP_TOKEN set to the empty string
            // counts as set. It is refused rather than treated as no token.
            if (http_token->empty())
                return make_error("HTTP token must not be empty");
            for (char c : *http_token) {
                // Accepts '!' to '~'. Bytes above 0x7F fail whichever way char is signed: they are
                // negative and fall under the first test, or are large and fall under the second.
                if (c <= ' ' || c > '~')
                    return make_error("HTTP token must be printable ASCII without spaces");
            }
        } else if (!monitor::is_loopback_host(http_host)) {
            // Reached only without a token, where the host must be a loopback one.
            return make_error("Refusing to serve HTTP on " + http_host +
                              " without a token: set --http-token (or ZOL_HTTP_TOKEN), or "
                              "bind a loopback address");
        }
    }
    if (log_file && log_file->empty())
        return make_error("Log file path must not be empty");
    if (tls_fingerprint) {
        if (auto pin = parse_fingerprint(*tls_fingerprint); !pin)
            return make_error("--tls-fingerprint " + pin.error().message);
    }
    for (const std::string& url : backup_urls) {
        if (!is_pool_url(url)) {
            return make_error("--backup-url \"" + url +
                              "\" is not a pool URL (stratum+tcp://, stratum+ssl:// or "
                              "stratum+tls://host:port)");
        }
    }
    // Checked after the backups themselves, so a malformed backup URL is reported before an
    // unsuitable main URL.
    if (!backup_urls.empty() && !is_pool_url(rpc_url))
        return make_error("--backup-url needs a pool URL in --rpc-url");
    // The list is parsed first because the second check works on the parsed CPUs. Both errors get
    // the option's name in front.
    if (cpu_affinity) {
        auto cpus = parse_cpu_list(*cpu_affinity);
        if (!cpus)
            return make_error("--cpu-affinity: " + cpus.error().message);
        if (auto allowed = check_cpus_allowed(*cpus); !allowed)
            return make_error("--cpu-affinity: " + allowed.error().message);
    }
    return {};
}

namespace cli {
namespace {

// What a key of the configuration file holds.
enum class ValueKind { Text, TextList, Number, NumberOrText, Flag, NotInFile };

// A value an option refuses.
CLI::ConversionError value_error(const std::string& value, const std::string& key,
                                 const char* what) {
    // A ConversionError is a CLI::ParseError, so an option callback can throw it from either
    // source: parse_command_line turns it into a usage error, and apply_config_file adds the file
    // and line.
    return CLI::ConversionError("Invalid value \"" + value + "\" for --" + key + ": " + what);
}

// Whether an environment variable set to the empty string gives its option
// the empty value (otherwise it is skipped, as if unset).
enum class EmptyVariable { Counts, Skipped };

// The options of the program on one CLI11 application, writing into `config`.
struct Options {
    // The registered options keep references to these fields, so an Options object must stay where
    // it is from add_to until the last callback has run.
    MinerConfig config;
    // CheckedToml gets a copy and treats it as the list of permitted keys. An option registered
    // without an entry here is refused in the file as an unknown key.
    std::map<std::string, ValueKind> kinds;  // by long name

    // Kept so that parse_command_line can ask, after all sources have been applied, whether any of
    // them gave a wallet.
    CLI::Option* wallet = nullptr;
    // Options whose variable counts when it is set to the empty string; CLI11
    // itself skips such a variable.
    std::vector<CLI::Option*> empty_variable_counts;

    // Call once, before parsing. In the helpers below, `key` must equal the long name in `names`
    // without its dashes, because apply_config_file finds the option as "--" plus the key.
    void add_to(CLI::App& app);

  private:
    CLI::Option* text(CLI::App& app, const std::string& names, const std::string& key,
                      std::string& field, const char* help) {
        kinds[key] = ValueKind::Text;
        return app.add_option(names, field, help);
    }
    // Text that is absent unless given (the empty text is a value).
    CLI::Option* optional_text(CLI::App& app, const std::string& names, const std::string& key,
                               std::optional<std::string>& field, const char* help) {
        kinds[key] = ValueKind::Text;
        // The field is assigned only inside the callback, so it stays nullopt when no source gives
        // the option, and an empty text remains distinguishable from that.
        return app.add_option_function<std::string>(
            names, [&field](const std::string& value) { field = value; }, help);
    }
    CLI::Option* flag(CLI::App& app, const std::string& names, const std::string& key, bool& field,
                      const char* help) {
        kinds[key] = ValueKind::Flag;
        return app.add_flag(names, field, help);
    }
    CLI::Option* env(CLI::Option* option, const char* variable, EmptyVariable empty) {
        // The name is set for both kinds of variable: CLI11 reads the non-empty values itself, and
        // apply_empty_variables gets the name back through get_envname().
        option->envname(variable);
        if (empty == EmptyVariable::Counts)
            empty_variable_counts.push_back(option);
        return option;
    }
    // A number whose text `convert` checks and stores.
    template <class Convert>
    CLI::Option* number(CLI::App& app, const std::string& names, const std::string& key,
                        const char* value_name, const std::string& shown_default, Convert convert,
                        const char* help) {
        kinds[key] = ValueKind::Number;
        // Registered as a string so that `convert` sees the raw text and words the error, instead
        // of CLI11's own number conversion. `shown_default` is for the help text only; the
        // effective default is the initial value in MinerConfig and has to be kept in step.
        return app
            .add_option_function<std::string>(
                names, [key, convert](const std::string& value) { convert(value, key); }, help)
            ->type_name(value_name)
            ->default_str(shown_default);
    }
    // One of `words` into `field`; the first word is the default.
    template <class E>
    CLI::Option* choice(CLI::App& app, const std::string& names, const std::string& key,
                        const char* value_name, std::vector<std::pair<std::string, E>> words,
                        E& field, const char* help) {
        kinds[key] = ValueKind::Text;
        std::string expected = "expected ";
        // Joins the words for the error message: three words give "expected auto, fast or light",
        // with " or " before the last one and commas before the others.
        for (std::size_t i = 0; i < words.size(); ++i)
            expected += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i].first;
        // Copied before `words` is moved into the callback below, since the vector must not be
        // read after that. The list must not be empty.
        const std::string shown_default = words.front().first;
        return app
            .add_option_function<std::string>(
                names,
                [words = std::move(words), &field, key, expected](const std::string& value) {
                    // The comparison is exact, so "Auto" is refused where "auto" is accepted.
                    for (const auto& [word, meaning] : words) {
                        if (value == word) {
                            field = meaning;
                            return;
                        }
                    }
                    throw value_error(value, key, expected.c_str());
                },
                help)
            ->type_name(value_name)
            ->default_str(shown_default);
    }
};

void Options::add_to(CLI::App& app) {
    // Makes a converter for one optional field. The inner lambda refers to the MinerConfig field
    // itself, not to anything local, so it still works after add_to has returned. Limits are left
    // to validate().
    const auto u64 = [](std::optional<std::uint64_t>& field) {
        return [&field](const std::string& value, const std::string& key) {
            const auto parsed = parse_unsigned(value);
            if (!parsed)
                throw value_error(value, key, "expected an unsigned 64-bit integer");
            field = *parsed;
        };
    };

    env(text(app, "-u,--rpc-url", "rpc-url", config.rpc_url, "RPC endpoint URL"), "ZOL_RPC_URL",
        EmptyVariable::Counts)
        ->type_name("RPC_URL")
        ->default_str(std::string(kDefaultRpcUrl));
    // The help calls the wallet required, but CLI11 is not told so: its own check would fail
    // during app.parse, before the configuration file had a chance to supply the address.
    wallet = env(text(app, "-w,--wallet-address", "wallet-address", config.wallet_address,
                      "Wallet address for mining rewards"),
                 "ZOL_WALLET_ADDRESS", EmptyVariable::Counts)
                 ->type_name("WALLET_ADDRESS")
                 ->option_text("WALLET_ADDRESS REQUIRED (Env:ZOL_WALLET_ADDRESS)");
    env(optional_text(app, "--worker-id", "worker-id", config.worker_id,
                      "Worker ID/name (optional, defaults to auto-generated from wallet)"),
        "ZOL_WORKER_ID", EmptyVariable::Counts)
        ->type_name("WORKER_ID");
    number(
        app, "-t,--threads", "threads", "THREADS", "0",
        [this](const std::string& value, const std::string& key) {
            const auto parsed = parse_unsigned(value);
            if (!parsed)
                throw value_error(value, key, "expected an unsigned 64-bit integer");
            config.threads = *parsed;
        },
        "Number of mining threads (0 = auto-detect)");
    number(
        app, "-i,--intensity", "intensity", "INTENSITY", "auto",
        [this](const std::string& value, const std::string& key) {
            // "auto" clears the field but still counts as a given value, so `-i auto` on the
            // command line overrides `intensity = 4` in the file.
            if (value == "auto") {
                config.intensity.reset();
                return;
            }
            const auto parsed = parse_unsigned(value);
            // Larger numbers are not an error yet. The saturation below turns 257 into 255, which
            // validation refuses; a plain cast would turn it into 1, which would pass.
            if (!parsed)
                throw value_error(value, key, "expected auto or an integer from 1 to 5");
            // The range is checked by validation; saturate so that a large
            // value cannot wrap into it.
            config.intensity = static_cast<std::uint8_t>(
                std::min<std::uint64_t>(*parsed, std::numeric_limits<std::uint8_t>::max()));
        },
        "Mining intensity (1-5, higher = more CPU usage; auto = measured while mining)");
    // Has to follow the number() call, which recorded a plain Number. With this kind the file may
    // say `intensity = "auto"` as well as `intensity = 3`.
    kinds["intensity"] = ValueKind::NumberOrText;
    flag(app, "-d,--debug", "debug", config.debug, "Enable debug logging");
    flag(app, "-q,--quiet", "quiet", config.quiet, "Quiet mode (minimal output)");
    number(app, "--stats-interval", "stats-interval", "STATS_INTERVAL",
           std::to_string(kDefaultStatsInterval.count()), u64(config.stats_interval),
           "Update interval for stats (seconds)");
    number(app, "--refresh-interval", "refresh-interval", "REFRESH_INTERVAL",
           std::to_string(kDefaultRefreshInterval.count()), u64(config.refresh_interval),
           "Refresh interval for new work (seconds)");
    optional_text(app, "-c,--config", "config", config.config, "Config file path")
        ->type_name("CONFIG")
        ->configurable(false);
    // Replaces the Text kind that optional_text recorded, so a configuration file cannot name
    // another one.
    kinds["config"] = ValueKind::NotInFile;
    flag(app, "--fast-mode", "fast-mode", config.fast_mode,
         "Enable RandomX fast mode (requires 2GB RAM)");
    choice<RandomXModeSetting>(app, "--randomx-mode", "randomx-mode", "MODE",
                               {{"auto", RandomXModeSetting::Auto},
                                {"fast", RandomXModeSetting::Fast},
                                {"light", RandomXModeSetting::Light}},
                               config.randomx_mode,
                               "RandomX memory mode: auto (fast when the memory is there), fast or "
                               "light");
    flag(app, "--randomx-secure-jit", "randomx-secure-jit", config.randomx_secure_jit,
         "Keep RandomX JIT code never writable and executable at once (about 23% slower)");
    optional_text(app, "--cpu-affinity", "cpu-affinity", config.cpu_affinity,
                  "CPU affinity (comma-separated core IDs, e.g., \"0,1,2,3\")")
        ->type_name("CPU_AFFINITY");
    number(
        app, "--donate-level", "donate-level", "DONATE_LEVEL", "1.0",
        [this](const std::string& value, const std::string& key) {
            // Only the syntax is checked here: -1 is stored and then refused by validate().
            const auto parsed = parse_float(value);
            if (!parsed)
                throw value_error(value, key, "expected a number");
            config.donate_level = *parsed;
        },
        "Donate percentage (0.0-5.0)");
    number(app, "--http-port", "http-port", "HTTP_PORT", "0", u64(config.http_port),
           "Serve /metrics, /api/summary and a status page on this port (0 = off)");
    text(app, "--http-host", "http-host", config.http_host,
         "Address the HTTP endpoint listens on (a non-loopback address needs a token)")
        ->type_name("HTTP_HOST")
        ->default_str(std::string(kDefaultHttpHost));
    env(optional_text(app, "--http-token", "http-token", config.http_token,
                      "Bearer token every HTTP request must carry"),
        "ZOL_HTTP_TOKEN", EmptyVariable::Counts)
        ->type_name("HTTP_TOKEN");
    optional_text(app, "--log-file", "log-file", config.log_file,
                  "Append log lines to this file too (reopened on SIGHUP)")
        ->type_name("LOG_FILE");
    // An empty password variable is skipped: the pool then gets the default.
    env(text(app, "-p,--pass", "pass", config.pool_password,
             "Pool password (standard pool dialect)"),
        "ZOL_POOL_PASS", EmptyVariable::Skipped)
        ->type_name("PASSWORD")
        ->default_str(std::string(kDefaultPoolPassword));
    choice<DialectChoice>(app, "--pool-dialect", "pool-dialect", "DIALECT",
                          {{"auto", DialectChoice::Auto},
                           {"zolnet", DialectChoice::Zolnet},
                           {"cryptonote", DialectChoice::Cryptonote}},
                          config.pool_dialect,
                          "Stratum dialect of the pool: auto, zolnet or cryptonote");
    flag(app, "--nicehash", "nicehash", config.nicehash,
         "NiceHash nonce mode: leave the nonce's top byte to the pool");
    optional_text(app, "--tls-fingerprint", "tls-fingerprint", config.tls_fingerprint,
                  "Accept only the pool certificate with this SHA-256 (64 hex digits)")
        ->type_name("HEX");
    // The kind is recorded by hand because this option is added without a helper. Extra arguments
    // are off, so each --backup-url takes one value and does not swallow the arguments after it.
    kinds["backup-url"] = ValueKind::TextList;
    app.add_option("--backup-url", config.backup_urls,
                   "Backup pool URL, tried in order when the pool is lost (repeatable)")
        ->type_name("URL")
        ->allow_extra_args(false);
}

// An error in the configuration file, with the line when known (from 1).
CLI::ConfigError file_error(const std::string& path, std::size_t line, const std::string& what) {
    std::string message = "Configuration file " + path;
    if (line != 0)
        message += ", line " + std::to_string(line);
    return CLI::ConfigError(message + ": " + what);
}

// A configuration file read with CLI11's TOML reader, preceded by a check of
// each line: the reader itself takes almost any text (a line without "="
// becomes a flag named after the line, an unterminated string keeps its
// quote), so every line must be a comment or `key = value` with a known key
// given once and a value of the key's kind. Remembers the line of each key
// for later error messages.
class CheckedToml {
  public:
    CheckedToml(std::string path, std::map<std::string, ValueKind> kinds)
        : path_(std::move(path)), kinds_(std::move(kinds)) {}

    // The file's settings in the file's order; throws CLI::ConfigError.
    std::vector<CLI::ConfigItem> read() {
        // The file was checked for its size before; one that grew since is
        // still read no further than the limit.
        std::ifstream input(path_, std::ios::binary);
        if (!input)
            throw file_error(path_, 0, "cannot be read");
        // One byte more than the limit is enough to detect an oversized file: 1048576 bytes are
        // accepted, and a read that fills all 1048577 is refused without reading on.
        std::string text(kMaxConfigFileBytes + 1, '\0');
        input.read(text.data(), static_cast<std::streamsize>(text.size()));
        // Only bad() is tested, because a file shorter than the buffer sets the end and fail bits
        // in a perfectly normal read.
        if (input.bad())
            throw file_error(path_, 0, "cannot be read");
        text.resize(static_cast<std::size_t>(input.gcount()));
        if (text.size() > kMaxConfigFileBytes)
            throw file_error(
                path_, 0,
                "is too large: more than " + std::to_string(kMaxConfigFileBytes) + " bytes");
        // The reader is given the very text that was checked. Opening the file a second time could
        // hand it lines that check() had not seen.
        check(text);
        std::istringstream checked(text);
        return CLI::ConfigTOML().from_config(checked);
    }

    // The line of `key`, or 0.
    std::size_t line_of(const std::string& key) const {
        // Filled by check(), so it is useful only after read(). The 0 for a missing key is what
        // file_error takes as an unknown line.
        const auto it = lines_.find(key);
        return it == lines_.end() ? 0 : it->second;
    }

  private:
    void check(const std::string& text) {
        lines_.clear();
        std::istringstream in(text);
        std::string raw;
        // The counter advances in the loop header, so skipped blank and comment lines are counted
        // too and the reported numbers match an editor's.
        for (std::size_t number = 1; std::getline(in, raw); ++number) {
            const std::string_view line = trim_ascii(raw);
            if (line.empty() || line.front() == '#')
                continue;
            if (line.front() == '[')
                throw file_error(path_, number, "sections are not supported");
            // Splits at the first '=', so a value may contain more of them: `pass = "a=b"` gives
            // the key `pass` and the value `"a=b"`.
            const std::size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                throw file_error(path_, number, "expected key = value");
            const std::string key(trim_ascii(line.substr(0, eq)));
            const auto kind = kinds_.find(key);
            if (key.empty() || kind == kinds_.end())
                throw file_error(path_, number, "unknown key '" + key + "'");
            if (kind->second == ValueKind::NotInFile)
                throw file_error(path_, number, "'" + key + "' cannot be set in the file");
            // A failed emplace leaves the earlier entry in place, so the message can name the line
            // where the key was first set.
            if (!lines_.emplace(key, number).second) {
                throw file_error(
                    path_, number,
                    "'" + key + "' is already set on line " + std::to_string(lines_.at(key)));
            }
            check_value(key, kind->second, trim_ascii(line.substr(eq + 1)), number);
        }
    }

    void check_value(const std::string& key, ValueKind kind, std::string_view value,
                     std::size_t number) const {
        // Always throws. The code after each call relies on that, for example when it reads the
        // first character once the empty value has been ruled out.
        const auto fail = [&](const std::string& what) {
            throw file_error(path_, number, "'" + key + "' " + what);
        };
        if (value.empty())
            fail("has no value");
        if (kind == ValueKind::TextList && value.front() == '[') {
            check_list(value, fail);
            return;
        }
        if (kind == ValueKind::TextList)
            kind = ValueKind::Text;  // one text is a list of one
        const char first = value.front();
        if (first == '"' || first == '\'') {
            // The string ends at the next quote of the same sort, so `'a"b'` is accepted.
            // Backslashes have no effect on this search: `"a\"b"` ends at its second quote and is
            // refused for the text that follows.
            const std::size_t close = value.find(first, 1);
            if (close == std::string_view::npos)
                fail("has a string without its closing quote");
            const std::string_view rest = trim_ascii(value.substr(close + 1));
            if (!rest.empty() && rest.front() != '#')
                fail("has text after its closing quote");
            // The reader ends a line at the first '#', even inside quotes.
            if (value.substr(0, close).find('#') != std::string_view::npos)
                fail("cannot contain '#' in the file; give it on the command line");
            // Quotes decide the kind here, not the content: `threads = "2"` is refused although
            // the text is a number, while `intensity = "2"` is accepted.
            if (kind != ValueKind::Text && kind != ValueKind::NumberOrText)
                fail(kind == ValueKind::Flag ? "must be true or false, not text"
                                             : "must be a number, not text");
            return;
        }
        // A bare value: up to a comment.
        const std::string_view bare = trim_ascii(value.substr(0, value.find('#')));
        const bool boolean = bare == "true" || bare == "false";
        // Looks at the first character only. `donate-level = 1.5x` passes here and is refused
        // later by the option's own converter. The emptiness test guards front() for a line such
        // as `threads = # two`.
        const bool numeric =
            !bare.empty() && (std::isdigit(static_cast<unsigned char>(bare.front())) != 0 ||
                              bare.front() == '+' || bare.front() == '-' || bare.front() == '.');
        switch (kind) {
            case ValueKind::Text:
                fail("must be text in double quotes");
                break;
            case ValueKind::Flag:
                if (!boolean)
                    fail("must be true or false");
                break;
            case ValueKind::Number:
                if (!numeric)
                    fail("must be a number");
                break;
            case ValueKind::NumberOrText:
                if (!numeric)
                    fail("must be a number or text in double quotes");
                break;
            // Neither kind gets this far: a list was either handled above or turned into Text, and
            // check() refuses NotInFile keys beforehand.
            case ValueKind::TextList:
            case ValueKind::NotInFile:
                break;
        }
    }

    // `["a", "b"]` on one line: texts in double quotes, separated by commas.
    template <class Fail>
    static void check_list(std::string_view value, const Fail& fail) {
        // Drops the opening bracket and then alternates between a text and a comma. Each pass
        // consumes something, returns or throws, so the loop ends.
        value.remove_prefix(1);
        bool expect_text = true;
        for (;;) {
            value = trim_ascii(value);
            if (value.empty())
                fail("has a list without its closing bracket");
            // Tested before `expect_text`, so an empty list `[]` and a trailing comma as in
            // `["a",]` are both accepted.
            if (value.front() == ']') {
                const std::string_view rest = trim_ascii(value.substr(1));
                if (!rest.empty() && rest.front() != '#')
                    fail("has text after its closing bracket");
                return;
            }
            if (!expect_text) {
                if (value.front() != ',')
                    fail("must be a list of texts in double quotes, separated by commas");
                value.remove_prefix(1);
                expect_text = true;
                continue;
            }
            if (value.front() != '"')
                fail("must be a list of texts in double quotes");
            const std::size_t close = value.find('"', 1);
            if (close == std::string_view::npos)
                fail("has a string without its closing quote");
            // Covers only the text up to its closing quote; a '#' after the closing bracket starts
            // a comment and is allowed.
            if (value.substr(0, close).find('#') != std::string_view::npos)
                fail("cannot contain '#' in the file; give it on the command line");
            value.remove_prefix(close + 1);
            expect_text = false;
        }
    }

    std::string path_;
    std::map<std::string, ValueKind> kinds_;
    std::map<std::string, std::size_t> lines_;
};

// Why `path` cannot be read as a configuration file, or nothing when it can:
// only a regular file (a link to one is fine) of at most kMaxConfigFileBytes,
// so that a device, a pipe or a huge file never makes the miner wait or fill
// its memory.
std::optional<std::string> unreadable(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing file is not reported here: it passes the two type checks below and fails at the
    // probe, which supplies the system's message.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return "cannot be read: " + ec.message();
    if (std::filesystem::is_directory(status))
        return "is a directory";
    // Must come before the probe, because opening a pipe for reading can wait until something
    // writes to it.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return "is not a regular file";
    std::ifstream probe(path);
    if (!probe)
        return std::string("cannot be read: ") + std::strerror(errno);
    // A failure to get the size is ignored, since CheckedToml::read limits what it reads anyway.
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxConfigFileBytes) {
        return "is too large: " + std::to_string(size) + " bytes, at most " +
               std::to_string(kMaxConfigFileBytes) + " are read";
    }
    return std::nullopt;
}

// Gives the options in `options` the empty value of their environment
// variable when it is set to the empty string and the command line did not
// give them one (CLI11 gives the other values of the variables).
void apply_empty_variables(const std::vector<CLI::Option*>& options) {
    for (CLI::Option* option : options) {
        const char* value = std::getenv(option->get_envname().c_str());
        // count() is zero only if neither an argument nor CLI11's own reading of the variable gave
        // a value. Parsing is over by now, so the callback has to be run by hand. Afterwards the
        // option counts as given, and an empty ZOL_WORKER_ID therefore overrides `worker-id` in
        // the file.
        if (option->count() == 0 && value != nullptr && *value == '\0') {
            option->add_result(std::string());
            option->run_callback();
        }
    }
}

// Gives the settings of the file at `path` to the options of `app` that
// neither the command line nor the environment gave. Returns the error when
// the file, one of its lines or one of its values is refused.
std::optional<std::string> apply_config_file(CLI::App& app,
                                             const std::map<std::string, ValueKind>& kinds,
                                             const std::string& path) {
    if (auto why = unreadable(path))
        return "Configuration file " + path + " " + *why;
    CheckedToml file(path, kinds);
    std::vector<CLI::ConfigItem> items;
    try {
        items = file.read();
    } catch (const CLI::ConfigError& e) {
        return e.what();
    }
    for (const CLI::ConfigItem& item : items) {
        const std::size_t line = file.line_of(item.name);
        CLI::Option* option = app.get_option_no_throw("--" + item.name);
        if (option == nullptr)
            return file_error(path, line, "unknown key '" + item.name + "'").what();
        // The value came from the command line or the environment and wins. It cannot stem from an
        // earlier line of the file, because repeated keys were refused by check().
        if (option->count() != 0)
            continue;
        try {
            // All inputs are added before the callback runs, so a list reaches the option as a
            // whole. Conversion happens at once, which lets a refused value be reported with its
            // own line.
            option->add_result(item.inputs);
            option->run_callback();
        } catch (const CLI::ParseError& e) {
            return file_error(path, line, e.what()).what();
        }
    }
    return std::nullopt;
}

// File errors exit with Failure, whereas parser_failure reports Usage. The message goes through
// quote_escaped because it can contain text taken from the file, such as an unknown key.
ParseOutcome file_failure(const std::string& message) {
    ParseOutcome outcome;
    outcome.exit_status = exit_code(ExitStatus::Failure);
    outcome.err = "Error: " + quote_escaped(message) + "\n";
    return outcome;
}

}  // namespace

ParseOutcome parse_command_line(int argc, const char* const* argv) {
    // "-h" shows the short description, "--help" the long one.
    bool long_help = false;
    // Looked for ahead of the real parsing because the description is fixed when the CLI::App is
    // built. The scan stops at "--", after which arguments are no longer options.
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
    Options options;
    options.add_to(app);

    ParseOutcome outcome;
    // CLI11 reports help and version through exceptions as well; app.exit gives those code 0 and
    // puts their text on `out`. Its various nonzero codes are all reduced to Usage. `config` stays
    // unset, which tells the caller to stop.
    const auto parser_failure = [&](const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = app.exit(e, out, err);
        outcome.exit_status =
            code == 0 ? exit_code(ExitStatus::Success) : exit_code(ExitStatus::Usage);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    };

    // Each option takes the first value found: the command line, the
    // environment, the file, else keeps its default. Parser errors, help and
    // version are decided before the file is opened.
    try {
        // Both calls share one handler because the callbacks run by apply_empty_variables can
        // throw a ParseError too.
        app.parse(argc, argv);
        apply_empty_variables(options.empty_variable_counts);
    } catch (const CLI::ParseError& e) {
        return parser_failure(e);
    }
    if (const std::optional<std::string> path = options.config.config) {
        if (auto error = apply_config_file(app, options.kinds, *path))
            return file_failure(*error);
    }
    // Asked only now, so a wallet from any source is enough. An empty ZOL_WALLET_ADDRESS also
    // counts as given here and is refused later by validate().
    if (options.wallet->count() == 0)
        return parser_failure(CLI::RequiredError("--wallet-address"));
    // Left to the very end because the option callbacks write into `options.config`; none of them
    // runs after this move.
    outcome.config = std::move(options.config);
    return outcome;
}

}  // namespace cli
}  // namespace zol
