// Black-box tests of the zol-miner program: exit statuses, banners, the
// configuration summary, the mode choice and the colour rules.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "support/process_runner.hpp"
#include "support/test_wallet.hpp"

namespace zol::test {
namespace {

const std::string kProgram = ZOL_BIN_DIR "/zol-miner";
const std::string& kWallet = test::kTestWallet;
constexpr const char* kTitle = "Zolnet High-Performance Miner v0.1.0";
constexpr const char* kSoloFirstLine = "⛏️  Running in solo mining mode";
constexpr const char* kPoolFirstLine = "🏊 Running in Stratum pool mode";
// The last line of the summary: the RandomX mode in force and why.
constexpr const char* kSummaryEnd = "INFO RandomX mode: ";
// A pool that refuses at once; the back-off is shortened for tests.
constexpr const char* kRefusingPool = "stratum+tcp://127.0.0.1:1";

std::map<std::string, std::string> base_env() {
    return {{"PATH", "/usr/bin:/bin"}, {"ZOL_TEST_RECONNECT_DELAY_MS", "10"}};
}

RunResult run(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {},
              std::string stop_after = kSummaryEnd) {
    RunOptions options;
    options.args = std::move(args);
    options.env = base_env();
    for (auto& [k, v] : extra_env)
        options.env[k] = v;
    options.stop_after = std::move(stop_after);
    return run_process(kProgram, options);
}

// The message of a line "YYYY-MM-DD [HH:MM:SS] INFO message".
std::optional<std::string> info_message(const std::string& line) {
    const std::string shape = "0000-00-00 [00:00:00] INFO ";
    if (line.size() < shape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                        : line[i] == shape[i];
        if (!ok)
            return std::nullopt;
    }
    return line.substr(shape.size());
}

bool has_escape(const std::string& text) {
    return text.find("\x1b[") != std::string::npos;
}

std::string line_with(const std::string& text, const std::string& needle) {
    const auto pos = text.find(needle);
    if (pos == std::string::npos)
        return {};
    const auto start = text.rfind('\n', pos);
    const auto end = text.find('\n', pos);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end == std::string::npos
                           ? std::string::npos
                           : end - (start == std::string::npos ? 0 : start + 1));
}

TEST(StartupProcess, ParserErrorsEndWithStatus2BeforeTheBanner) {
    struct Case {
        std::vector<std::string> args;
        std::string expected_in_err;
    };
    const std::vector<Case> cases = {
        {{}, "wallet-address"},
        {{"-w", kWallet, "-i", "x"}, "x"},
        {{"-w", kWallet, "--stats-interval", "-1"}, "-1"},
        {{"-w", kWallet, "--threads", "-1"}, "-1"},
        {{"-w", kWallet, "--no-such-option"}, "no-such-option"},
        {{"-w", kWallet, "extra"}, "extra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "<none>" : c.args.back());
        const RunResult r = run(c.args, {}, "");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.expected_in_err), std::string::npos) << r.err;
    }
}

TEST(StartupProcess, HelpAndVersionGoToStdoutWithStatus0) {
    RunResult r = run({"--version"}, {}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zol-miner 0.1.0\n");
    EXPECT_EQ(r.err, "");

    r = run({"-V"}, {}, "");
    EXPECT_EQ(r.out, "zol-miner 0.1.0\n");

    r = run({"-h"}, {}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ZOL Miner - High-performance RandomX miner"), std::string::npos);
    EXPECT_NE(r.out.find("--wallet-address"), std::string::npos);

    r = run({"--help"}, {}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("High-performance RandomX miner for Zolnet (ZOL)"), std::string::npos);
    EXPECT_NE(r.out.find("CPU affinity (comma-separated core IDs, e.g., \"0,1,2,3\")"),
              std::string::npos);
}

TEST(StartupProcess, ValidationFailuresPrintBannerThenQuotedErrorWithStatus1) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-w", ""}, "Wallet address is required"},
        {{"-w", ".rig1"}, "Wallet address is required"},
        {{"-w", kWallet.substr(0, 94)},
         "Invalid wallet address: too short (should be 95+ characters)"},
        {{"-w", "5" + kWallet.substr(1, 93) + "0"},
         "Invalid wallet address: should start with '3' or '4'"},
        {{"-w", kWallet.substr(0, 50) + "0" + kWallet.substr(51)},
         "Invalid wallet address: contains invalid Base58 characters"},
        {{"-w", kWallet, "-i", "0"}, "Intensity must be between 1 and 5"},
        {{"-w", kWallet, "-i", "6"}, "Intensity must be between 1 and 5"},
        {{"-w", kWallet, "-i", "256"}, "Intensity must be between 1 and 5"},
        {{"-w", kWallet, "--stats-interval", "0"},
         "Stats interval must be between 1 and 86400 seconds"},
        {{"-w", kWallet, "--refresh-interval=0"},
         "Refresh interval must be between 1 and 86400 seconds"},
        {{"-w", kWallet, "--donate-level", "5.01"}, "Donate level must be between 0.0 and 5.0"},
        {{"-w", kWallet, "--donate-level=-1"}, "Donate level must be between 0.0 and 5.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = run(c.args, {}, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(kTitle), std::string::npos);
        EXPECT_EQ(r.err, "Error: \"" + c.message + "\"\n");
    }
}

TEST(StartupProcess, SummaryShowsTheSettingsWithTheUrlPasswordMasked) {
    const RunResult r =
        run({"-w", kWallet + ".rig1", "-u", "http://miner:s3cret@node.example:18071/json_rpc", "-t",
             "+3", "-i", "5", "--fast-mode", "--donate-level", "0", "--stats-interval", "60"},
            {{"ZOL_LOG", "debug"}});
    ASSERT_TRUE(r.stopped) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    const std::vector<std::string> expected = {
        "Configuration:",
        "  RPC URL: http://miner:***@node.example:18071/json_rpc",
        "  Wallet: " + kWallet + ".rig1",
        "  Threads: 3",
        "  Intensity: 5/5",
        "  RandomX Mode: Fast (2GB RAM)",
    };
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < r.err.size()) {
        const std::size_t end = r.err.find('\n', start);
        const std::string text = r.err.substr(start, end - start);
        if (auto message = info_message(text))
            messages.push_back(*message);
        EXPECT_EQ(text.find("DEBUG"), std::string::npos) << "a global debug level stays at INFO";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    ASSERT_GE(messages.size(), expected.size()) << r.err;
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 6), expected);
}

TEST(StartupProcess, DefaultsAndEnvironmentFallbacks) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::vector<std::string> lines;
    };
    const std::string other = "3" + std::string(94, 'b');
    const std::vector<Case> cases = {
        {{"-w", kWallet},
         {},
         {"RPC URL: http://127.0.0.1:18071/json_rpc", "Threads: 0", "Intensity: auto\n",
          "RandomX Mode: ", "INFO RandomX mode: ", " (auto: "}},
        {{"-w", kWallet, "--randomx-mode", "light"},
         {},
         {"RandomX Mode: Light (256MB RAM)",
          "INFO RandomX mode: light (chosen in the configuration)"}},
        {{},
         {{"ZOL_WALLET_ADDRESS", other}, {"ZOL_RPC_URL", "http://n:1/x"}},
         {"Wallet: " + other, "RPC URL: http://n:1/x"}},
        {{"-w", kWallet, "-u", "http://cli:2/y"},
         {{"ZOL_WALLET_ADDRESS", other}, {"ZOL_RPC_URL", "http://n:1/x"}},
         {"Wallet: " + kWallet, "RPC URL: http://cli:2/y"}},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args, c.env);
        ASSERT_TRUE(r.stopped) << r.err;
        for (const auto& l : c.lines)
            EXPECT_NE(r.err.find(l), std::string::npos) << l << "\n" << r.err;
    }
    // An empty variable is still a value: the wallet is then empty.
    const RunResult r = run({}, {{"ZOL_WALLET_ADDRESS", ""}}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: \"Wallet address is required\"\n");
}

TEST(StartupProcess, UrlSchemeChoosesTheMode) {
    struct Case {
        std::string url;
        std::string first_line;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:1/json_rpc", kSoloFirstLine},
        {"STRATUM+TCP://127.0.0.1:1", kSoloFirstLine},
        {"stratum+tcp:/", kSoloFirstLine},
        {kRefusingPool, kPoolFirstLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const RunResult r = run({"-w", kWallet, "-u", c.url}, {}, c.first_line);
        EXPECT_TRUE(r.stopped) << r.err;
        const auto summary = r.err.find(kSummaryEnd);
        const auto first = r.err.find(c.first_line);
        ASSERT_NE(first, std::string::npos);
        EXPECT_LT(summary, first);
    }
}

// Pool mode against a refusing pool, interrupted: the supervisor stops after
// its back-off, so the run ends with success and the stop banner.
RunResult interrupted_pool_run(std::map<std::string, std::string> env, bool stdout_tty,
                               bool stderr_tty) {
    RunOptions options;
    options.args = {"-w", kWallet, "-u", kRefusingPool};
    options.env = base_env();
    for (auto& [k, v] : env)
        options.env[k] = v;
    options.stdout_tty = stdout_tty;
    options.stderr_tty = stderr_tty;
    options.interrupt_after = kPoolFirstLine;
    return run_process(kProgram, options);
}

TEST(StartupProcess, CtrlCEndsWithStopBannerAndStatus0) {
    const RunResult r = interrupted_pool_run({}, false, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("INFO Received Ctrl+C, stopping miner..."), std::string::npos) << r.err;
    std::string bar;
    for (int i = 0; i < 70; ++i)
        bar += "═";
    EXPECT_TRUE(r.out.ends_with("\n" + bar + "\n  MINER STOPPED\n" + bar + "\n\n")) << r.out;
}

TEST(StartupProcess, ColourRules) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool stdout_tty, stderr_tty;
        bool stdout_coloured, log_coloured;
    };
    const std::vector<Case> cases = {
        {"nothing set, pipes", {}, false, false, false, false},
        {"forced, stderr to a file", {{"CLICOLOR_FORCE", "1"}}, false, false, true, true},
        {"NO_COLOR empty", {{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true, false, false},
        {"stdout terminal, stderr file", {{"TERM", "xterm"}}, true, false, true, false},
        {"stdout file, stderr terminal", {{"TERM", "xterm"}}, false, true, false, false},
        {"both terminals", {{"TERM", "xterm"}}, true, true, true, true},
        {"dumb terminal", {{"TERM", "dumb"}}, true, true, false, false},
        {"forced beats NO_COLOR",
         {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}},
         false,
         false,
         true,
         true},
        {"log style never",
         {{"TERM", "xterm"}, {"ZOL_LOG_STYLE", "never"}},
         true,
         true,
         true,
         false},
        {"log style always",
         {{"ZOL_LOG_STYLE", "always"}, {"CLICOLOR_FORCE", "1"}},
         false,
         false,
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = interrupted_pool_run(c.env, c.stdout_tty, c.stderr_tty);
        EXPECT_EQ(has_escape(line_with(r.err, "Configuration:")), c.log_coloured) << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(has_escape(line_with(r.out, "MINER STOPPED")), c.stdout_coloured) << r.out;
        EXPECT_FALSE(has_escape(line_with(r.err, "Received Ctrl+C")));
    }
}

TEST(StartupProcess, UnusableConfigurationFileEndsWithStatus1NamingIt) {
    const std::string missing = "/nonexistent/zol-miner.toml";
    const RunResult r = run({"-w", kWallet, "-c", missing}, {}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "no banner before the configuration is read";
    EXPECT_EQ(r.err, "Error: \"Configuration file " + missing +
                         " cannot be read: No such file or directory\"\n");
}

// Quiet mode against a node that is not there: the banner, the ERROR lines
// and the final error, and no INFO line (not even the summary).
TEST(StartupProcess, QuietModeKeepsOnlyWarningsAndErrors) {
    const RunResult r = run({"-q", "-w", kWallet, "-u", "http://127.0.0.1:1/json_rpc"}, {}, "");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find(kTitle), std::string::npos);
    EXPECT_NE(r.err.find(" ERROR "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" INFO "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zol::test
