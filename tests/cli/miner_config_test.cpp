/*
 * Exercises how the miner's settings are assembled and checked: wallet splitting, validation
 * rules, option parsing, and the merging of command line, environment and configuration file. Some
 * tests fill a MinerConfig by hand and call validate directly; the fixture tests build an argument
 * list, run the parser and examine the config, exit status and output texts it returns. The
 * process environment is shared state, so the CommandLine fixture clears its variables before a
 * test and restores them afterwards, and ConfigFile adds a directory on disk. Exit status 2 means
 * a command-line error or missing wallet, 1 a configuration file fault, 0 help or version.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/miner_config.hpp"
#include "utils/cpu_affinity.hpp"
#include "utils/quote.hpp"

namespace zol {
namespace {

// 95 characters, one '4' and 94 times 'x', which is the shortest address that validation accepts.
// Tests cut, extend or alter it slightly to land just on one side of a rule.
const std::string kWallet = "4" + std::string(94, 'x');

TEST(SplitWallet, FirstDotSeparatesAddressAndSuffix) {
    struct Case {
        std::string in, address;
        std::optional<std::string> suffix;
    };
    // "abc" and "abc." differ only in the suffix: no value without a dot, an empty string with
    // one. Later dots stay in the suffix, so "a.b.c" gives "a" and "b.c".
    const std::vector<Case> cases = {
        {"abc", "abc", std::nullopt}, {"abc.rig1", "abc", "rig1"}, {"abc.", "abc", ""},
        {".rig", "", "rig"},          {"a.b.c", "a", "b.c"},       {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const WalletParts parts = split_wallet(c.in);
        EXPECT_EQ(parts.address, c.address) << c.in;
        EXPECT_EQ(parts.suffix, c.suffix) << c.in;
    }
}

TEST(Validate, FirstFailingRuleDecides) {
    struct Case {
        std::string wallet;
        int intensity;
        float donate;
        std::string error;  // empty: valid
    };
    // 94 characters, one below the minimum. The row that appends a long suffix to it still expects
    // "too short", because only the address before the dot counts towards the length.
    const std::string too_short = kWallet.substr(0, 94);
    // NaN makes every ordered comparison false, so a check written as "below 0 or above 5" would
    // let it through. Its row requires validation to refuse it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The Base58 alphabet has no '0' and no 'l', so one such character in the middle or at the end
    // is enough for refusal. The row ending in "\xc3\xa9" has 93 + 2 = 95 bytes: it meets the
    // length rule and must be stopped by the alphabet check instead.
    const std::vector<Case> cases = {
        {kWallet, 3, 1.0f, ""},
        {"3" + kWallet.substr(1), 1, 0.0f, ""},
        {kWallet + ".rig1", 5, 5.0f, ""},
        {kWallet + "more", 3, 1.0f, ""},  // 95 is the minimum, not the length
        {"", 0, -1.0f, "Wallet address is required"},
        {".rig1", 3, 1.0f, "Wallet address is required"},
        {too_short, 0, 1.0f, "Invalid wallet address: too short (should be 95+ characters)"},
        {too_short + ".suffix-makes-it-long", 3, 1.0f,
         "Invalid wallet address: too short (should be 95+ characters)"},
        {"5" + kWallet.substr(1, 93) + "0", 3, 1.0f,
         "Invalid wallet address: should start with '3' or '4'"},
        {kWallet.substr(0, 40) + "0" + kWallet.substr(41), 3, 1.0f,
         "Invalid wallet address: contains invalid Base58 characters"},
        {kWallet.substr(0, 94) + "l", 3, 1.0f,
         "Invalid wallet address: contains invalid Base58 characters"},
        {kWallet.substr(0, 93) + "\xc3\xa9", 3, 1.0f,
         "Invalid wallet address: contains invalid Base58 characters"},
        {kWallet, 0, 9.0f, "Intensity must be between 1 and 5"},
        {kWallet, 6, 1.0f, "Intensity must be between 1 and 5"},
        {kWallet, 3, 5.01f, "Donate level must be between 0.0 and 5.0"},
        {kWallet, 3, -1.0f, "Donate level must be between 0.0 and 5.0"},
        {kWallet, 3, nan, "Donate level must be between 0.0 and 5.0"},
    };
    for (const auto& c : cases) {
        MinerConfig config;
        config.wallet_address = c.wallet;
        // The table uses 0 to 6, which fit the narrow type, so the cast changes no value.
        config.intensity = static_cast<std::uint8_t>(c.intensity);
        config.donate_level = c.donate;
        const auto result = config.validate();
        SCOPED_TRACE(c.wallet);
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << result.error().message;
        } else {
            // ASSERT_FALSE leaves the test body when validation unexpectedly succeeds, so the next
            // line does not ask a successful result for its error.
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

TEST(Validate, IntervalsRunFromOneSecondToOneDay) {
    struct Case {
        std::optional<std::uint64_t> stats, refresh;
        std::string error;  // empty: valid
    };
    // Both ends of the range, 1 and 86400, are accepted, and so is a missing value. When both
    // intervals are wrong, as with 86401 and 0, the stats interval is reported first. The largest
    // 64-bit value must be refused like any other number above the limit.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, ""},
        {1, 1, ""},
        {86400, 86400, ""},
        {0, std::nullopt, "Stats interval must be between 1 and 86400 seconds"},
        {86401, 0, "Stats interval must be between 1 and 86400 seconds"},
        {std::nullopt, 0, "Refresh interval must be between 1 and 86400 seconds"},
        {5, std::numeric_limits<std::uint64_t>::max(),
         "Refresh interval must be between 1 and 86400 seconds"},
    };
    for (const auto& c : cases) {
        MinerConfig config;
        config.wallet_address = kWallet;
        config.stats_interval = c.stats;
        config.refresh_interval = c.refresh;
        const auto result = config.validate();
        SCOPED_TRACE(c.error);
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << result.error().message;
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

// The processor list is checked as a list and against the processors this
// process may use; the message names what is wrong.
TEST(Validate, CpuAffinityListsUsableProcessors) {
    // A process may be confined to some of the machine's processors, so a fixed number such as 0
    // might not be allowed. The valid rows are built from the first processor that is.
    const std::vector<unsigned> allowed = allowed_cpus();
    ASSERT_FALSE(allowed.empty());
    const std::string usable = std::to_string(allowed.front());
    struct Case {
        std::optional<std::string> list;
        std::string error;  // empty: valid
    };
    // The last two rows separate the two stages of the check. 1024 is refused while the list is
    // being read, as a number above 1023; 1023 is a well-formed number and is refused only because
    // the process may not run on it. The 1023 row therefore needs a process without that
    // processor. A range whose ends are equal is valid, whereas a list that is given but empty is
    // not the same as no list.
    const std::vector<Case> cases = {
        {std::nullopt, ""},
        {usable, ""},
        {usable + "-" + usable, ""},
        {"", "--cpu-affinity: Invalid processor list \"\": the list is empty"},
        {"0,x", "--cpu-affinity: Invalid processor list \"0,x\": \"x\" is not a processor number"},
        {"1024", "--cpu-affinity: Invalid processor list \"1024\": processor 1024 is above 1023"},
        {"1023", "--cpu-affinity: Processor 1023 is not available to this process"},
    };
    for (const auto& c : cases) {
        MinerConfig config;
        config.wallet_address = kWallet;
        config.cpu_affinity = c.list;
        const auto result = config.validate();
        // value_or stands in for a missing list, so its trace differs from that of the empty list.
        SCOPED_TRACE(c.list.value_or("(none)"));
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << result.error().message;
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

TEST(MinerConfigPeriods, GivenIntervalOrTheDefault) {
    using std::chrono::seconds;
    // Without intervals the periods are 30 and 5 seconds. The values set next, 2 and 7, differ
    // from each other and from both defaults, so a getter that read the wrong field or ignored the
    // setting would show.
    MinerConfig config;
    EXPECT_EQ(config.stats_period(), seconds(30));
    EXPECT_EQ(config.refresh_period(), seconds(5));
    config.stats_interval = 2;
    config.refresh_interval = 7;
    EXPECT_EQ(config.stats_period(), seconds(2));
    EXPECT_EQ(config.refresh_period(), seconds(7));
}

// Runs the parser with the identity variables cleared, then restores them.
class CommandLine : public testing::Test {
  protected:
    // These names must cover each variable the tests set or the parser falls back on. One left out
    // would let the developer's own environment change the results, and a value set by one test
    // would reach the next.
    static constexpr const char* kVariables[] = {
        "ZOL_RPC_URL", "ZOL_WALLET_ADDRESS", "ZOL_WORKER_ID", "ZOL_HTTP_TOKEN", "ZOL_POOL_PASS"};
    // Saves a variable's value before removing it. The copy into a std::string matters, because
    // the pointer from getenv may not outlive the change to the environment.
    void SetUp() override {
        for (const char* name : kVariables) {
            if (const char* v = std::getenv(name))
                saved_[name] = v;
            ::unsetenv(name);
        }
    }
    // First removes what the test itself set, then puts back the saved values. Without the first
    // loop, a variable that was unset before the test would keep the test's value.
    void TearDown() override {
        for (const char* name : kVariables)
            ::unsetenv(name);
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Turns the arguments into the argc and argv form that main receives and runs the real parser
    // on it.
    static cli::ParseOutcome parse(std::vector<std::string> args) {
        // The program name takes the place of argv[0]. It has to be inserted before any c_str
        // pointer is collected, since inserting moves the strings and would leave earlier pointers
        // dangling.
        args.insert(args.begin(), "zol-miner");
        std::vector<const char*> argv;
        for (const auto& a : args)
            argv.push_back(a.c_str());
        return cli::parse_command_line(static_cast<int>(argv.size()), argv.data());
    }

  private:
    // Holds just the variables that were set before the test, including those set to an empty
    // string. A name that is absent here stays unset after TearDown.
    std::map<std::string, std::string> saved_;
};

// Optional settings that were not given must stay empty rather than hold a default, so that later
// code can tell "not given" from a chosen value. This holds for the worker id, both intervals, the
// intensity and the processor list.
TEST_F(CommandLine, DefaultsWhenOnlyTheWalletIsGiven) {
    const auto outcome = parse({"-w", kWallet});
    ASSERT_TRUE(outcome.config) << outcome.err;
    const MinerConfig& c = *outcome.config;
    EXPECT_EQ(c.rpc_url, "http://127.0.0.1:18071/json_rpc");
    EXPECT_EQ(c.wallet_address, kWallet);
    EXPECT_FALSE(c.worker_id);
    EXPECT_EQ(c.threads, 0u);
    EXPECT_EQ(c.intensity, std::nullopt);  // auto
    EXPECT_EQ(c.randomx_mode, RandomXModeSetting::Auto);
    EXPECT_FALSE(c.debug || c.quiet || c.fast_mode || c.randomx_secure_jit);
    EXPECT_FALSE(c.stats_interval);
    EXPECT_FALSE(c.refresh_interval);
    EXPECT_FALSE(c.config);
    EXPECT_FALSE(c.cpu_affinity);
    EXPECT_EQ(c.donate_level, 1.0f);
}

TEST_F(CommandLine, EveryOptionInLongAndShortForm) {
    // The list mixes "--name=value" with "--name value". It also covers values that are easy to
    // misread: an empty worker id, a number with a plus sign, and a negative number whose leading
    // dash must not be taken for another option.
    const auto outcome = parse({"--rpc-url=http://n/x",
                                "--wallet-address",
                                kWallet,
                                "--worker-id",
                                "",
                                "--threads",
                                "+7",
                                "--intensity=2",
                                "--debug",
                                "-q",
                                "--stats-interval",
                                "60",
                                "--refresh-interval",
                                "18446744073709551615",
                                "--fast-mode",
                                "--cpu-affinity",
                                "0,1",
                                "--donate-level",
                                "-2.5e-1",
                                "--randomx-secure-jit"});
    ASSERT_TRUE(outcome.config) << outcome.err;
    const MinerConfig& c = *outcome.config;
    EXPECT_EQ(c.rpc_url, "http://n/x");
    // An empty argument counts as given: the result is a present but empty string, not a missing
    // one.
    EXPECT_EQ(c.worker_id, std::optional<std::string>(""));
    EXPECT_EQ(c.threads, 7u);
    EXPECT_EQ(c.intensity, 2);
    EXPECT_TRUE(c.debug && c.quiet && c.fast_mode && c.randomx_secure_jit);
    EXPECT_EQ(c.stats_interval, 60u);
    EXPECT_EQ(c.refresh_interval,
              std::numeric_limits<std::uint64_t>::max());  // validation refuses it
    EXPECT_EQ(c.cpu_affinity, std::optional<std::string>("0,1"));
    // -2.5e-1 is -0.25, which a float holds exactly, so plain equality works. The parser stores
    // the negative number; the range from 0.0 to 5.0 is a matter for validate.
    EXPECT_EQ(c.donate_level, -0.25f);

    // The wallet "w" is far too short, yet parsing succeeds, since the parser requires a wallet
    // but leaves its form to validate.
    const auto shorts = parse({"-u", "u", "-w", "w", "-t", "2", "-i", "4", "-d"});
    ASSERT_TRUE(shorts.config) << shorts.err;
    EXPECT_EQ(shorts.config->rpc_url, "u");
    EXPECT_EQ(shorts.config->threads, 2u);
    EXPECT_EQ(shorts.config->intensity, 4);
    EXPECT_TRUE(shorts.config->debug);
}

TEST_F(CommandLine, MalformedValuesAreParserErrors) {
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, and 1e99 is
    // beyond the range of a float. Blanks, units, hexadecimal and a lone sign are refused too, so
    // a number must fill its whole argument.
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "-1"},
        {"-t", "0x10"},
        {"-t", " 5"},
        {"-t", "5s"},
        {"-t", "18446744073709551616"},
        {"--stats-interval", ""},
        {"-i", "+"},
        {"-i", "-1"},
        {"-i", "2.5"},
        {"--refresh-interval", "1s"},
        {"--donate-level", "nan"},
        {"--donate-level", "inf"},
        {"--donate-level", "1e99"},
        {"--donate-level", "1.0x"},
        {"--unknown"},
        {"positional"},
    };
    for (auto args : cases) {
        SCOPED_TRACE(args.back());
        // With a wallet present, the missing-wallet error cannot be what makes the parse fail. The
        // loop variable is a copy because it is extended here.
        args.insert(args.begin(), {"-w", kWallet});
        const auto outcome = parse(args);
        EXPECT_FALSE(outcome.config);
        EXPECT_EQ(outcome.exit_status, 2);
        EXPECT_FALSE(outcome.err.empty());
        EXPECT_EQ(outcome.out, "");
    }
}

// The setting is stored in eight bits, so a larger number has to be capped at 255 instead of cut
// down. Cutting 261 to eight bits would give 261 - 256 = 5, a valid intensity the user never asked
// for; capped to 255, it is refused by validate.
TEST_F(CommandLine, IntensityOutsideOneToFiveIsLeftToValidationWithoutWrapping) {
    struct Case {
        const char* text;
        int stored;
    };
    for (const Case& c : {Case{"0", 0}, Case{"1", 1}, Case{"+5", 5}, Case{"6", 6}, Case{"255", 255},
                          Case{"256", 255}, Case{"261", 255}, Case{"18446744073709551615", 255}}) {
        const auto outcome = parse({"-w", kWallet, "-i", c.text});
        ASSERT_TRUE(outcome.config) << c.text << ": " << outcome.err;
        EXPECT_EQ(outcome.config->intensity, c.stored) << c.text;
        // Ties the stored number to the verdict: validation must accept exactly the rows that
        // store 1 to 5.
        EXPECT_EQ(outcome.config->validate().ok(), c.stored >= 1 && c.stored <= 5) << c.text;
    }
}

// "auto" for the intensity and the RandomX mode; --fast-mode is
// --randomx-mode fast and contradicts --randomx-mode light.
TEST_F(CommandLine, AutoIntensityAndRandomXModes) {
    struct Case {
        std::vector<std::string> args;
        int status;  // -1: parsed and valid; 1: refused by validation; 2: parser error
        std::optional<std::uint8_t> intensity;
        RandomXModeSetting asked;
    };
    using enum RandomXModeSetting;
    // The words are case-sensitive, so "Auto" and "Fast" are parser errors. --fast-mode combined
    // with an explicit "auto" still asks for Fast. Combined with "light" it parses, and
    // randomx_mode_asked answers Fast, but validate then refuses the pair. In rows with status 2
    // the last two fields are not compared.
    const Case cases[] = {
        {{"-i", "auto"}, -1, std::nullopt, Auto},
        {{"-i", "Auto"}, 2, {}, Auto},
        {{"--randomx-mode", "light"}, -1, std::nullopt, Light},
        {{"--randomx-mode", "fast"}, -1, std::nullopt, Fast},
        {{"--fast-mode"}, -1, std::nullopt, Fast},
        {{"--fast-mode", "--randomx-mode", "auto"}, -1, std::nullopt, Fast},
        {{"--fast-mode", "--randomx-mode", "fast"}, -1, std::nullopt, Fast},
        {{"--fast-mode", "--randomx-mode", "light"}, 1, std::nullopt, Fast},
        {{"--randomx-mode", "Fast"}, 2, {}, Auto},
        {{"--randomx-mode", ""}, 2, {}, Auto},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        SCOPED_TRACE(testing::PrintToString(args));
        args.insert(args.begin(), {"-w", kWallet});
        const auto outcome = parse(args);
        // A parser error leaves no config, so the loop must move on before the lines below
        // dereference it.
        if (c.status == 2) {
            EXPECT_FALSE(outcome.config);
            EXPECT_EQ(outcome.exit_status, 2);
            continue;
        }
        ASSERT_TRUE(outcome.config) << outcome.err;
        EXPECT_EQ(outcome.config->intensity, c.intensity);
        EXPECT_EQ(outcome.config->randomx_mode_asked(), c.asked);
        const auto valid = outcome.config->validate();
        EXPECT_EQ(valid.ok(), c.status == -1);
        if (!valid.ok()) {
            EXPECT_EQ(valid.error().message,
                      "--fast-mode and --randomx-mode light contradict each other");
        }
    }
}

TEST_F(CommandLine, EnvironmentFallbacksAndPrecedence) {
    // The fixture has removed ZOL_WALLET_ADDRESS, so an empty argument list has no source for the
    // one required setting.
    auto outcome = parse({});
    EXPECT_EQ(outcome.exit_status, 2);  // no wallet anywhere

    ::setenv("ZOL_WALLET_ADDRESS", "from-env", 1);
    ::setenv("ZOL_RPC_URL", "http://env/x", 1);
    ::setenv("ZOL_WORKER_ID", "rig-env", 1);
    outcome = parse({});
    ASSERT_TRUE(outcome.config) << outcome.err;
    EXPECT_EQ(outcome.config->wallet_address, "from-env");
    EXPECT_EQ(outcome.config->rpc_url, "http://env/x");
    EXPECT_EQ(outcome.config->worker_id, std::optional<std::string>("rig-env"));

    // The three variables are still set from the step above, which makes this a test of precedence
    // and not just of the options.
    outcome = parse({"-w", "from-cli", "-u", "http://cli/x", "--worker-id", "rig-cli"});
    ASSERT_TRUE(outcome.config) << outcome.err;
    EXPECT_EQ(outcome.config->wallet_address, "from-cli");
    EXPECT_EQ(outcome.config->rpc_url, "http://cli/x");
    EXPECT_EQ(outcome.config->worker_id, std::optional<std::string>("rig-cli"));

    // A variable set to the empty string is set: its empty value is used.
    ::setenv("ZOL_WALLET_ADDRESS", "", 1);
    ::setenv("ZOL_RPC_URL", "", 1);
    ::setenv("ZOL_WORKER_ID", "", 1);
    // The empty wallet variable satisfies the parser's demand for a wallet, so parsing succeeds
    // here. It is validate that would answer "Wallet address is required".
    outcome = parse({});
    ASSERT_TRUE(outcome.config) << outcome.err;
    EXPECT_EQ(outcome.config->wallet_address, "");
    EXPECT_EQ(outcome.config->rpc_url, "");
    EXPECT_EQ(outcome.config->worker_id, std::optional<std::string>(""));
}

// No wallet is given, which alone would be exit status 2. These flags must be acted on before that
// check, with their text in out and nothing in err.
TEST_F(CommandLine, HelpAndVersionWinOverMissingWallet) {
    for (const char* flag : {"-h", "--help", "-V", "--version"}) {
        const auto outcome = parse({flag});
        EXPECT_FALSE(outcome.config) << flag;
        EXPECT_EQ(outcome.exit_status, 0) << flag;
        EXPECT_FALSE(outcome.out.empty()) << flag;
        EXPECT_EQ(outcome.err, "") << flag;
    }
}

// Configuration files written to a fresh directory for each test.
class ConfigFile : public CommandLine {
  protected:
    // The base SetUp runs first, so file tests start with the same cleared variables. The process
    // id and the test name in the directory name keep tests apart when several processes run them
    // at once.
    void SetUp() override {
        CommandLine::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("zol-cli-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // Undoes SetUp in reverse order: the directory goes first, then the base class restores the
    // environment.
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        CommandLine::TearDown();
    }
    // Writes a file and returns its path for use with -c. Opening the stream truncates, so a loop
    // that calls this with the default name replaces the previous case's text.
    std::string write(const std::string& text, const std::string& name = "miner.toml") {
        const auto path = dir_ / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the parser opens it.
        std::ofstream(path) << text;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(ConfigFile, KeysAreLongOptionNames) {
    // Besides one value of each kind, the text covers a comment line, a blank line, comments after
    // a value, single quotes and a plus sign. "ab:cd" is too short for a fingerprint, but this
    // test only parses, and the digit count is checked in validate.
    const std::string path = write(
        "# every kind of value\n"
        "rpc-url = \"stratum+tcp://pool.example.org:3333\"\n"
        "wallet-address = \"" +
        kWallet +
        "\"\n"
        "worker-id = 'rig-7'   # single quotes work too\n"
        "threads = 2\n"
        "intensity = 4\n"
        "debug = true\n"
        "quiet = false\n"
        "\n"
        "stats-interval = 12\n"
        "refresh-interval = +3\n"
        "fast-mode = true\n"
        "randomx-mode = \"fast\"\n"
        "cpu-affinity = \"0,2-3\"\n"
        "donate-level = 0.5\n"
        "pass = \"secret\"\n"
        "pool-dialect = \"cryptonote\"\n"
        "nicehash = true\n"
        "tls-fingerprint = \"ab:cd\"\n"
        "backup-url = [\"stratum+tcp://b1:1\", \"stratum+ssl://b2:2\"]  # in order\n");
    const auto outcome = parse({"-c", path});
    ASSERT_TRUE(outcome.config) << outcome.err;
    const MinerConfig& c = *outcome.config;
    EXPECT_EQ(c.rpc_url, "stratum+tcp://pool.example.org:3333");
    EXPECT_EQ(c.wallet_address, kWallet);
    EXPECT_EQ(c.worker_id, std::optional<std::string>("rig-7"));
    EXPECT_EQ(c.threads, 2u);
    EXPECT_EQ(c.intensity, 4);
    EXPECT_TRUE(c.debug);
    EXPECT_FALSE(c.quiet);
    EXPECT_EQ(c.stats_interval, std::optional<std::uint64_t>(12));
    EXPECT_EQ(c.refresh_interval, std::optional<std::uint64_t>(3));
    EXPECT_TRUE(c.fast_mode);
    EXPECT_EQ(c.randomx_mode, RandomXModeSetting::Fast);
    EXPECT_EQ(c.cpu_affinity, std::optional<std::string>("0,2-3"));
    EXPECT_EQ(c.donate_level, 0.5f);
    EXPECT_EQ(c.config, std::optional<std::string>(path));
    EXPECT_EQ(c.pool_password, "secret");
    EXPECT_EQ(c.pool_dialect, DialectChoice::Cryptonote);
    EXPECT_TRUE(c.nicehash);
    EXPECT_EQ(c.tls_fingerprint, std::optional<std::string>("ab:cd"));
    // Repeated addresses come from one list in the file and must keep the order in which they are
    // written.
    EXPECT_EQ(c.backup_urls,
              (std::vector<std::string>{"stratum+tcp://b1:1", "stratum+ssl://b2:2"}));
}

TEST_F(CommandLine, PoolOptionsAndTheirChecks) {
    // --backup-url appears twice and must collect both addresses, unlike a setting where one value
    // is kept.
    const auto outcome = parse({"-w", kWallet, "-u", "stratum+tls://p:1", "-p", "pw",
                                "--backup-url", "stratum+tcp://b1:1", "--backup-url",
                                "stratum+tcp://b2:2", "--pool-dialect", "zolnet"});
    ASSERT_TRUE(outcome.config) << outcome.err;
    EXPECT_EQ(outcome.config->pool_password, "pw");
    EXPECT_EQ(outcome.config->pool_dialect, DialectChoice::Zolnet);
    EXPECT_EQ(outcome.config->backup_urls.size(), 2u);
    EXPECT_TRUE(is_pool_url(outcome.config->rpc_url));
    // "x" is the password when no source gives one.
    EXPECT_EQ(parse({"-w", kWallet}).config->pool_password, "x");
    EXPECT_FALSE(parse({"-w", kWallet, "--pool-dialect", "stratum"}).config);

    // 64 digits are exactly enough. Dropping one with substr(1) leaves 63, the number that the
    // message must quote.
    const std::string fp(64, 'a');
    const struct {
        std::vector<std::string> args;
        std::string error;  // empty: valid
    } cases[] = {
        {{"--tls-fingerprint", fp}, ""},
        {{"--tls-fingerprint", fp.substr(1)},
         "--tls-fingerprint must be 64 hex digits (colons allowed), found 63 digits"},
        {{"--backup-url", "http://node:1"},
         "--backup-url \"http://node:1\" is not a pool URL (stratum+tcp://, stratum+ssl:// or "
         "stratum+tls://host:port)"},
    };
    for (const auto& c : cases) {
        // The main address is a pool URL in each row, because a backup address without one is
        // refused with a different message, as the end of this test shows.
        std::vector<std::string> args{"-w", kWallet, "-u", "stratum+tcp://p:1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto parsed = parse(args);
        ASSERT_TRUE(parsed.config) << parsed.err;
        const auto valid = parsed.config->validate();
        EXPECT_EQ(valid ? "" : valid.error().message, c.error);
    }
    // No --rpc-url is given, so the default http address applies. That is not a pool URL, and the
    // backup address is refused although it is well formed itself.
    auto solo = parse({"-w", kWallet, "--backup-url", "stratum+tcp://b:1"}).config.value();
    EXPECT_EQ(solo.validate().error().message, "--backup-url needs a pool URL in --rpc-url");
}

TEST_F(ConfigFile, CommandLineThenEnvironmentThenFileThenDefault) {
    const std::string path = write(
        "rpc-url = \"http://file/x\"\n"
        "wallet-address = \"from-file\"\n"
        "worker-id = \"rig-file\"\n"
        "threads = 4\n"
        "fast-mode = true\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string url, wallet, worker;
        std::uint64_t threads;
    };
    // The file gives the same five settings in each row. Only three of them have an environment
    // variable here, so threads changes from 4 only when -t is given. In the third row an empty
    // ZOL_WALLET_ADDRESS hides "from-file", while the address, whose variable is unset, still
    // comes from the file.
    const std::vector<Case> cases = {
        {"file only", {}, {}, "http://file/x", "from-file", "rig-file", 4},
        {"environment over file",
         {},
         {{"ZOL_RPC_URL", "http://env/x"},
          {"ZOL_WALLET_ADDRESS", "from-env"},
          {"ZOL_WORKER_ID", "rig-env"}},
         "http://env/x",
         "from-env",
         "rig-env",
         4},
        {"empty environment variables still count",
         {},
         {{"ZOL_WALLET_ADDRESS", ""}, {"ZOL_WORKER_ID", ""}},
         "http://file/x",
         "",
         "",
         4},
        {"command line over both",
         {"-u", "http://cli/x", "-w", "from-cli", "--worker-id", "rig-cli", "-t", "1"},
         {{"ZOL_RPC_URL", "http://env/x"}, {"ZOL_WALLET_ADDRESS", "from-env"}},
         "http://cli/x",
         "from-cli",
         "rig-cli",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one process environment and TearDown runs only after the last of them.
        // Without this reset, a variable set for one row would still decide the next.
        for (const char* name : kVariables)
            ::unsetenv(name);
        for (const auto& [name, value] : c.env)
            ::setenv(name.c_str(), value.c_str(), 1);
        auto args = c.args;
        args.insert(args.end(), {"--config", path});
        const auto outcome = parse(args);
        ASSERT_TRUE(outcome.config) << outcome.err;
        EXPECT_EQ(outcome.config->rpc_url, c.url);
        EXPECT_EQ(outcome.config->wallet_address, c.wallet);
        EXPECT_EQ(outcome.config->worker_id, std::optional<std::string>(c.worker));
        EXPECT_EQ(outcome.config->threads, c.threads);
        EXPECT_TRUE(outcome.config->fast_mode);
        EXPECT_EQ(outcome.config->intensity, std::nullopt);  // neither given: auto
    }
}

// One setting at a time, from every combination of sources that decides it.
TEST_F(ConfigFile, EachSettingTakesTheFirstSourceThatGivesIt) {
    using Show = std::string (*)(const MinerConfig&);
    // Each function turns one setting into text so that a single table can compare different
    // types. Plain function pointers suffice since the lambdas capture nothing. "(none)" keeps a
    // missing value apart from an empty one, which the rows with empty variables depend on.
    const Show token = [](const MinerConfig& c) { return c.http_token.value_or("(none)"); };
    const Show pass = [](const MinerConfig& c) { return c.pool_password; };
    const Show url = [](const MinerConfig& c) { return c.rpc_url; };
    const Show log = [](const MinerConfig& c) { return c.log_file.value_or("(none)"); };
    const Show port = [](const MinerConfig& c) {
        return c.http_port ? std::to_string(*c.http_port) : "(none)";
    };
    const Show dialect = [](const MinerConfig& c) {
        return std::to_string(static_cast<int>(c.pool_dialect));
    };
    struct Case {
        std::string file;  // besides the wallet
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        Show show;
        std::string expected;
    };
    // Empty variables do not act alike. An empty ZOL_HTTP_TOKEN replaces the file's "f" with an
    // empty token, and an empty ZOL_RPC_URL does the same to the address, but an empty
    // ZOL_POOL_PASS is passed over: the result is "f" from the file, or the default "x" without
    // one. Port "0" on the command line beats 9100, so zero counts as given.
    const std::vector<Case> cases = {
        {"http-token = \"f\"", {}, {}, token, "f"},
        {"http-token = \"f\"", {{"ZOL_HTTP_TOKEN", "e"}}, {}, token, "e"},
        {"http-token = \"f\"", {{"ZOL_HTTP_TOKEN", ""}}, {}, token, ""},
        {"http-token = \"f\"", {{"ZOL_HTTP_TOKEN", "e"}}, {"--http-token", "c"}, token, "c"},
        {"", {}, {}, token, "(none)"},
        {"pass = \"f\"", {{"ZOL_POOL_PASS", "e"}}, {}, pass, "e"},
        {"pass = \"f\"", {{"ZOL_POOL_PASS", ""}}, {}, pass, "f"},  // an empty password is skipped
        {"", {{"ZOL_POOL_PASS", ""}}, {}, pass, "x"},
        {"pass = \"f\"", {{"ZOL_POOL_PASS", "e"}}, {"-p", "c"}, pass, "c"},
        {"rpc-url = \"http://f/x\"", {{"ZOL_RPC_URL", ""}}, {}, url, ""},
        {"rpc-url = \"http://f/x\"",
         {{"ZOL_RPC_URL", ""}},
         {"-u", "http://c/x"},
         url,
         "http://c/x"},
        {"log-file = \"f.log\"", {}, {}, log, "f.log"},
        {"log-file = \"f.log\"", {}, {"--log-file", "c.log"}, log, "c.log"},
        {"http-port = 9100", {}, {}, port, "9100"},
        {"http-port = 9100", {}, {"--http-port", "0"}, port, "0"},
        // A value the option would refuse is not looked at when the command
        // line gives the option.
        {"pool-dialect = \"zol\"",
         {},
         {"--pool-dialect", "zolnet"},
         dialect,
         std::to_string(static_cast<int>(DialectChoice::Zolnet))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + testing::PrintToString(c.env) + " " +
                     testing::PrintToString(c.args));
        // Clears what the previous row set, so each row sees just its own variables.
        for (const char* name : kVariables)
            ::unsetenv(name);
        for (const auto& [name, value] : c.env)
            ::setenv(name.c_str(), value.c_str(), 1);
        auto args = c.args;
        args.insert(args.end(),
                    {"-c", write("wallet-address = \"" + kWallet + "\"\n" + c.file + "\n")});
        const auto outcome = parse(args);
        ASSERT_TRUE(outcome.config) << outcome.err;
        EXPECT_EQ(c.show(*outcome.config), c.expected);
    }
}

TEST_F(ConfigFile, FlagOnTheCommandLineWinsOverFalseInTheFile) {
    // A flag can only be switched on from the command line, so "false" in the file must not cancel
    // it. The reverse also holds: quiet is absent from the command line and keeps the file's
    // "true".
    const std::string path = write("wallet-address = \"w\"\nfast-mode = false\nquiet = true\n");
    const auto outcome = parse({"--fast-mode", "-c", path});
    ASSERT_TRUE(outcome.config) << outcome.err;
    EXPECT_TRUE(outcome.config->fast_mode);
    EXPECT_TRUE(outcome.config->quiet);
}

TEST_F(ConfigFile, WalletMissingEverywhereIsStillAParserError) {
    const std::string path = write("threads = 1\n");
    // The file itself is sound, so the status is 2 as for a wallet missing from the command line,
    // and not the 1 used for faults in a file.
    const auto outcome = parse({"-c", path});
    EXPECT_FALSE(outcome.config);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_NE(outcome.err.find("wallet-address"), std::string::npos) << outcome.err;
}

TEST_F(ConfigFile, EveryFaultIsAnErrorNamingTheFileAndLine) {
    struct Case {
        const char* text;
        std::string message;  // after "Configuration file <path>"
    };
    const std::vector<Case> cases = {
        {"threads = 2\nthreads 3\n", ", line 2: expected key = value"},
        {"[miner]\nthreads = 2\n", ", line 1: sections are not supported"},
        {"# ok\nthread = 2\n", ", line 2: unknown key 'thread'"},
        {"= 2\n", ", line 1: unknown key ''"},
        {"t = 2\n", ", line 1: unknown key 't'"},
        {"threads = 1\n\nthreads = 2\n", ", line 3: 'threads' is already set on line 1"},
        {"config = \"other.toml\"\n", ", line 1: 'config' cannot be set in the file"},
        {"threads = \"2\"\n", ", line 1: 'threads' must be a number, not text"},
        {"threads = two\n", ", line 1: 'threads' must be a number"},
        {"threads =\n", ", line 1: 'threads' has no value"},
        {"wallet-address = 4abc\n", ", line 1: 'wallet-address' must be text in double quotes"},
        {"rpc-url = [\"a\", \"b\"]\n", ", line 1: 'rpc-url' must be text in double quotes"},
        {"backup-url = [\"a\" \"b\"]\n",
         ", line 1: 'backup-url' must be a list of texts in double quotes, separated by commas"},
        {"backup-url = [\"a\"\n", ", line 1: 'backup-url' has a list without its closing bracket"},
        {"backup-url = [a]\n", ", line 1: 'backup-url' must be a list of texts in double quotes"},
        {"pool-dialect = \"zol\"\n",
         ", line 1: Invalid value \"zol\" for --pool-dialect: expected auto, zolnet or cryptonote"},
        {"rpc-url = \"http://a\n", ", line 1: 'rpc-url' has a string without its closing quote"},
        {"rpc-url = \"http://a\" x\n", ", line 1: 'rpc-url' has text after its closing quote"},
        {"rpc-url = \"http://a/#frag\"\n",
         ", line 1: 'rpc-url' cannot contain '#' in the file; give it on the command line"},
        {"fast-mode = 1\n", ", line 1: 'fast-mode' must be true or false"},
        {"intensity = auto\n", ", line 1: 'intensity' must be a number or text in double quotes"},
        {"intensity = \"most\"\n",
         ", line 1: Invalid value \"most\" for --intensity: expected auto or an integer from 1 to "
         "5"},
        {"randomx-mode = fast\n", ", line 1: 'randomx-mode' must be text in double quotes"},
        {"randomx-mode = \"quick\"\n",
         ", line 1: Invalid value \"quick\" for --randomx-mode: expected auto, fast or light"},
        {"fast-mode = \"yes\"\n", ", line 1: 'fast-mode' must be true or false, not text"},
        {"\nthreads = -1\n",
         ", line 2: Invalid value \"-1\" for --threads: expected an unsigned 64-bit integer"},
        {"donate-level = 1e99\n",
         ", line 1: Invalid value \"1e99\" for --donate-level: expected a number"},
        {"stats-interval = 1.5\n",
         ", line 1: Invalid value \"1.5\" for --stats-interval: expected an unsigned 64-bit "
         "integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = write(c.text);
        // The wallet on the command line leaves the fault in the file as the one reason to fail.
        const auto outcome = parse({"-w", kWallet, "-c", path});
        EXPECT_FALSE(outcome.config);
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.out, "");
        // The path and the quoted input pass through quote_escaped as one message, while "Error: "
        // and the final newline stay outside it. Comparing the whole text also catches a second
        // message printed after the first.
        EXPECT_EQ(outcome.err,
                  "Error: " + quote_escaped("Configuration file " + path + c.message) + "\n");
    }
}

TEST_F(ConfigFile, UnreadableFilesAreErrorsNamingTheFile) {
    struct Case {
        std::string path;
        std::string message;
    };
    const std::string missing = (dir_ / "missing.toml").string();
    const std::string directory = dir_.string();
    // One byte over the limit; /dev/zero never ends and must not be read at all.
    const std::string huge = write(std::string(cli::kMaxConfigFileBytes + 1, '#'));
    // Each kind of path has its own message. A directory and a device can both be opened on Linux,
    // so a failed open is not enough to detect them, and the file type has to be checked as well.
    const std::vector<Case> cases = {
        {missing, "Configuration file " + missing + " cannot be read: No such file or directory"},
        {directory, "Configuration file " + directory + " is a directory"},
        {"/dev/zero", "Configuration file /dev/zero is not a regular file"},
        {huge, "Configuration file " + huge +
                   " is too large: " + std::to_string(cli::kMaxConfigFileBytes + 1) +
                   " bytes, at most " + std::to_string(cli::kMaxConfigFileBytes) + " are read"},
    };
    for (const auto& c : cases) {
        const auto outcome = parse({"-w", kWallet, "--config=" + c.path});
        EXPECT_FALSE(outcome.config);
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.err, "Error: " + quote_escaped(c.message) + "\n");
    }
}

TEST_F(ConfigFile, CommandLineErrorsComeFirstAndHelpNeedsNoFile) {
    const std::string missing = (dir_ / "missing.toml").string();
    // The file is missing as well, which alone would give status 1. Status 2 shows that the
    // command line is judged before the file is opened.
    auto outcome = parse({"-w", kWallet, "-c", missing, "--threads", "x"});
    EXPECT_EQ(outcome.exit_status, 2);
    // Help must work with a file that does not exist and with no wallet at all.
    outcome = parse({"-c", missing, "--help"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_NE(outcome.out.find("--config"), std::string::npos);
    // An unknown option and a refused value for a known one both take precedence over the missing
    // file.
    for (const char* option : {"--unknown", "--pool-dialect=zol"}) {
        outcome = parse({"-w", kWallet, "-c", missing, option});
        EXPECT_EQ(outcome.exit_status, 2) << option;
    }
    outcome = parse({"-c", missing, "--version"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_NE(outcome.out.find("zol-miner"), std::string::npos);
}

// Keeps the example file in step with the parser: a renamed key or a changed value form that the
// file does not follow makes this test fail.
TEST(ExampleConfiguration, ShippedFileIsReadWithoutError) {
    const std::string path = std::string(ZOL_SOURCE_DIR) + "/zol-miner.example.toml";
    // The arguments are built by hand because the parse helper belongs to the fixture. The pointer
    // into path stays valid as path is not changed before the call.
    std::vector<const char*> argv = {"zol-miner", "-c", path.c_str()};
    const auto outcome = cli::parse_command_line(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(outcome.config) << outcome.err;
    EXPECT_TRUE(is_pool_url(outcome.config->rpc_url));
    EXPECT_EQ(outcome.config->intensity, std::nullopt);  // "auto" in quotes
    EXPECT_EQ(outcome.config->randomx_mode, RandomXModeSetting::Auto);
}

}  // namespace
}  // namespace zol
