#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/miner_config.hpp"

namespace zol {
namespace {

const std::string kWallet = "4" + std::string(94, 'x');

TEST(SplitWallet, FirstDotSeparatesAddressAndSuffix) {
    struct Case {
        std::string in, address;
        std::optional<std::string> suffix;
    };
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
    const std::string too_short = kWallet.substr(0, 94);
    const float nan = std::numeric_limits<float>::quiet_NaN();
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
        config.intensity = static_cast<std::uint8_t>(c.intensity);
        config.donate_level = c.donate;
        const auto result = config.validate();
        SCOPED_TRACE(c.wallet);
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << result.error().message;
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

// Runs the parser with the identity variables cleared, then restores them.
class CommandLine : public testing::Test {
  protected:
    static constexpr const char* kVariables[] = {"ZOL_RPC_URL", "ZOL_WALLET_ADDRESS",
                                                 "ZOL_WORKER_ID"};
    void SetUp() override {
        for (const char* name : kVariables) {
            if (const char* v = std::getenv(name))
                saved_[name] = v;
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char* name : kVariables)
            ::unsetenv(name);
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    static cli::ParseOutcome parse(std::vector<std::string> args) {
        args.insert(args.begin(), "zol-miner");
        std::vector<const char*> argv;
        for (const auto& a : args)
            argv.push_back(a.c_str());
        return cli::parse_command_line(static_cast<int>(argv.size()), argv.data());
    }

  private:
    std::map<std::string, std::string> saved_;
};

TEST_F(CommandLine, DefaultsWhenOnlyTheWalletIsGiven) {
    const auto outcome = parse({"-w", kWallet});
    ASSERT_TRUE(outcome.config) << outcome.err;
    const MinerConfig& c = *outcome.config;
    EXPECT_EQ(c.rpc_url, "http://127.0.0.1:18071/json_rpc");
    EXPECT_EQ(c.wallet_address, kWallet);
    EXPECT_FALSE(c.worker_id);
    EXPECT_EQ(c.threads, 0u);
    EXPECT_EQ(c.intensity, 3);
    EXPECT_FALSE(c.debug || c.quiet || c.fast_mode);
    EXPECT_EQ(c.stats_interval, 10u);
    EXPECT_EQ(c.refresh_interval, 5u);
    EXPECT_FALSE(c.config);
    EXPECT_FALSE(c.cpu_affinity);
    EXPECT_EQ(c.donate_level, 1.0f);
}

TEST_F(CommandLine, EveryOptionInLongAndShortForm) {
    const auto outcome = parse({"--rpc-url=http://n/x",
                                "--wallet-address",
                                kWallet,
                                "--worker-id",
                                "",
                                "--threads",
                                "+7",
                                "--intensity=200",
                                "--debug",
                                "-q",
                                "--stats-interval",
                                "60",
                                "--refresh-interval",
                                "18446744073709551615",
                                "--config",
                                "c.toml",
                                "--fast-mode",
                                "--cpu-affinity",
                                "0,1",
                                "--donate-level",
                                "-2.5e-1"});
    ASSERT_TRUE(outcome.config) << outcome.err;
    const MinerConfig& c = *outcome.config;
    EXPECT_EQ(c.rpc_url, "http://n/x");
    EXPECT_EQ(c.worker_id, std::optional<std::string>(""));
    EXPECT_EQ(c.threads, 7u);
    EXPECT_EQ(c.intensity, 200);
    EXPECT_TRUE(c.debug && c.quiet && c.fast_mode);
    EXPECT_EQ(c.stats_interval, 60u);
    EXPECT_EQ(c.refresh_interval, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(c.config, std::optional<std::string>("c.toml"));
    EXPECT_EQ(c.cpu_affinity, std::optional<std::string>("0,1"));
    EXPECT_EQ(c.donate_level, -0.25f);

    const auto shorts = parse({"-u", "u", "-w", "w", "-t", "2", "-i", "4", "-d", "-c", "p"});
    ASSERT_TRUE(shorts.config) << shorts.err;
    EXPECT_EQ(shorts.config->rpc_url, "u");
    EXPECT_EQ(shorts.config->threads, 2u);
    EXPECT_EQ(shorts.config->intensity, 4);
    EXPECT_TRUE(shorts.config->debug);
    EXPECT_EQ(shorts.config->config, std::optional<std::string>("p"));
}

TEST_F(CommandLine, MalformedValuesAreParserErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "-1"},
        {"-t", "0x10"},
        {"-t", " 5"},
        {"-t", "5s"},
        {"-t", "18446744073709551616"},
        {"--stats-interval", ""},
        {"-i", "256"},
        {"-i", "+"},
        {"--donate-level", "nan"},
        {"--donate-level", "inf"},
        {"--donate-level", "1e99"},
        {"--donate-level", "1.0x"},
        {"--unknown"},
        {"positional"},
    };
    for (auto args : cases) {
        SCOPED_TRACE(args.back());
        args.insert(args.begin(), {"-w", kWallet});
        const auto outcome = parse(args);
        EXPECT_FALSE(outcome.config);
        EXPECT_EQ(outcome.exit_status, 2);
        EXPECT_FALSE(outcome.err.empty());
        EXPECT_EQ(outcome.out, "");
    }
}

TEST_F(CommandLine, EnvironmentFallbacksAndPrecedence) {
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

    outcome = parse({"-w", "from-cli", "-u", "http://cli/x", "--worker-id", "rig-cli"});
    ASSERT_TRUE(outcome.config) << outcome.err;
    EXPECT_EQ(outcome.config->wallet_address, "from-cli");
    EXPECT_EQ(outcome.config->rpc_url, "http://cli/x");
    EXPECT_EQ(outcome.config->worker_id, std::optional<std::string>("rig-cli"));

    // A variable set to the empty string is set: its empty value is used.
    ::setenv("ZOL_WALLET_ADDRESS", "", 1);
    ::setenv("ZOL_RPC_URL", "", 1);
    ::setenv("ZOL_WORKER_ID", "", 1);
    outcome = parse({});
    ASSERT_TRUE(outcome.config) << outcome.err;
    EXPECT_EQ(outcome.config->wallet_address, "");
    EXPECT_EQ(outcome.config->rpc_url, "");
    EXPECT_EQ(outcome.config->worker_id, std::optional<std::string>(""));
}

TEST_F(CommandLine, HelpAndVersionWinOverMissingWallet) {
    for (const char* flag : {"-h", "--help", "-V", "--version"}) {
        const auto outcome = parse({flag});
        EXPECT_FALSE(outcome.config) << flag;
        EXPECT_EQ(outcome.exit_status, 0) << flag;
        EXPECT_FALSE(outcome.out.empty()) << flag;
        EXPECT_EQ(outcome.err, "") << flag;
    }
}

}  // namespace
}  // namespace zol
