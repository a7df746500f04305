// Console pieces of the start-up: log filter and line format, escape removal,
// the banners and the URL masking.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "main/startup.hpp"
#include "utils/color.hpp"
#include "utils/log.hpp"
#include "utils/redact.hpp"

namespace zol {
namespace {

using spdlog::level::level_enum;
namespace lvl = spdlog::level;

TEST(LogFilter, LevelsPerTarget) {
    struct Case {
        const char* filter_text;
        level_enum miner, mining, stratum;
    };
    const std::vector<Case> cases = {
        {"", lvl::info, lvl::info, lvl::info},
        {"debug", lvl::info, lvl::info, lvl::info},  // a global level gives way to INFO
        {"TRACE,zol_miner::stratum=debug", lvl::info, lvl::info, lvl::debug},
        {"zol_miner=warn", lvl::warn, lvl::warn, lvl::warn},
        {"zol_miner=error,zol_miner::mining=trace", lvl::err, lvl::trace, lvl::err},
        {"zol_miner::mining", lvl::info, lvl::trace, lvl::info},
        {" zol_miner::stratum = off ,", lvl::info, lvl::info, lvl::off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter_text);
        auto filter = log::detail::parse_filter(c.filter_text);
        ASSERT_TRUE(filter.ok()) << filter.error().message;
        EXPECT_EQ(log::detail::level_for(*filter, "zol_miner"), c.miner);
        EXPECT_EQ(log::detail::level_for(*filter, "zol_miner::mining"), c.mining);
        EXPECT_EQ(log::detail::level_for(*filter, "zol_miner::stratum"), c.stratum);
    }
}

// Targets follow the roles (solo, pool, pow); the names of earlier versions
// still work, and a directive naming a target itself beats a legacy one.
TEST(LogFilter, LegacyTargetNamesReachTheirRoles) {
    struct Case {
        const char* filter_text;
        level_enum mining, solo, pool, pow;
    };
    const std::vector<Case> cases = {
        {"zol_miner::stratum=debug", lvl::info, lvl::info, lvl::debug, lvl::info},
        {"zol_miner::randomx=warn", lvl::info, lvl::info, lvl::info, lvl::warn},
        {"zol_miner::mining=trace", lvl::trace, lvl::trace, lvl::info, lvl::info},
        {"zol_miner::mining=trace,zol_miner::solo=warn", lvl::trace, lvl::warn, lvl::info,
         lvl::info},
        {"zol_miner::solo=warn,zol_miner::mining=trace", lvl::trace, lvl::warn, lvl::info,
         lvl::info},
        {"zol_miner::pool=error,zol_miner::stratum=debug", lvl::info, lvl::info, lvl::err,
         lvl::info},
        {"zol_miner=error,zol_miner::randomx=debug", lvl::err, lvl::err, lvl::err, lvl::debug},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter_text);
        auto filter = log::detail::parse_filter(c.filter_text);
        ASSERT_TRUE(filter.ok()) << filter.error().message;
        EXPECT_EQ(log::detail::level_for(*filter, "zol_miner::mining"), c.mining);
        EXPECT_EQ(log::detail::level_for(*filter, "zol_miner::solo"), c.solo);
        EXPECT_EQ(log::detail::level_for(*filter, "zol_miner::pool"), c.pool);
        EXPECT_EQ(log::detail::level_for(*filter, "zol_miner::pow"), c.pow);
    }
}

TEST(LogFilter, DebugAndQuietMoveTheTargetsThatTheFilterDoesNotName) {
    using log::Verbosity;
    struct Case {
        const char* filter_text;
        Verbosity verbosity;
        level_enum miner, mining, stratum;
    };
    const std::vector<Case> cases = {
        {"", Verbosity::Debug, lvl::debug, lvl::debug, lvl::debug},
        {"", Verbosity::Quiet, lvl::warn, lvl::warn, lvl::warn},
        {"zol_miner::stratum=warn", Verbosity::Debug, lvl::debug, lvl::debug, lvl::warn},
        {"zol_miner::mining=info", Verbosity::Quiet, lvl::warn, lvl::info, lvl::warn},
        {"zol_miner::stratum", Verbosity::Quiet, lvl::warn, lvl::warn, lvl::trace},
        {"zol_miner=error", Verbosity::Debug, lvl::err, lvl::err, lvl::err},
        {"trace", Verbosity::Quiet, lvl::warn, lvl::warn, lvl::warn},  // global: not a target
        {"error", Verbosity::Debug, lvl::debug, lvl::debug, lvl::debug},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter_text);
        SCOPED_TRACE(static_cast<int>(c.verbosity));
        auto filter = log::detail::parse_filter(c.filter_text);
        ASSERT_TRUE(filter.ok()) << filter.error().message;
        EXPECT_EQ(log::detail::level_for(*filter, "zol_miner", c.verbosity), c.miner);
        EXPECT_EQ(log::detail::level_for(*filter, "zol_miner::mining", c.verbosity), c.mining);
        EXPECT_EQ(log::detail::level_for(*filter, "zol_miner::stratum", c.verbosity), c.stratum);
    }
    EXPECT_EQ(log::verbosity_from(false, false), Verbosity::Normal);
    EXPECT_EQ(log::verbosity_from(true, false), Verbosity::Debug);
    EXPECT_EQ(log::verbosity_from(false, true), Verbosity::Quiet);
    EXPECT_EQ(log::verbosity_from(true, true), Verbosity::Debug);
}

// Quiet mode drops INFO lines except those written through the notable
// logger; a level that ZOL_LOG gives a target holds for both.
TEST(LogVerbosity, NotableLinesSurviveQuietModeOnly) {
    const char* saved = std::getenv("ZOL_LOG");
    const std::string saved_value = saved != nullptr ? saved : "";
    ::setenv("ZOL_LOG", "zol_miner::randomx=error", 1);
    log::setup_logging();

    struct Case {
        log::Verbosity verbosity;
        bool mining_info, notable_mining_info, notable_randomx_warn;
    };
    for (const Case& c : {Case{log::Verbosity::Normal, true, true, false},
                          Case{log::Verbosity::Quiet, false, true, false},
                          Case{log::Verbosity::Debug, true, true, false}}) {
        SCOPED_TRACE(static_cast<int>(c.verbosity));
        log::set_verbosity(c.verbosity);
        EXPECT_EQ(log::mining().should_log(lvl::info), c.mining_info);
        EXPECT_TRUE(log::mining().should_log(lvl::warn));
        EXPECT_EQ(log::notable(log::mining()).should_log(lvl::info), c.notable_mining_info);
        EXPECT_EQ(log::notable(log::pow()).should_log(lvl::warn), c.notable_randomx_warn);
        EXPECT_EQ(log::notable(log::mining()).name(), "zol_miner::mining");
    }

    if (saved != nullptr)
        ::setenv("ZOL_LOG", saved_value.c_str(), 1);
    else
        ::unsetenv("ZOL_LOG");
    log::setup_logging();
}

TEST(ColourPolicy, OneTruthTableForBothStreams) {
    using color::Stream;
    using std::nullopt;
    struct Case {
        const char* name;
        color::Environment env;  // CLICOLOR_FORCE, NO_COLOR, CLICOLOR, TERM, ZOL_LOG_STYLE
        bool terminal;
        bool output, log;
    };
    const std::vector<Case> cases = {
        {"nothing set, terminal", {nullopt, nullopt, nullopt, "xterm", nullopt}, true, true, true},
        {"nothing set, no TERM", {}, true, true, true},
        {"nothing set, pipe", {nullopt, nullopt, nullopt, "xterm", nullopt}, false, false, false},
        {"dumb terminal", {nullopt, nullopt, nullopt, "dumb", nullopt}, true, false, false},
        {"NO_COLOR", {nullopt, "1", nullopt, "xterm", nullopt}, true, false, false},
        {"NO_COLOR empty", {nullopt, "", nullopt, "xterm", nullopt}, true, false, false},
        {"CLICOLOR=0", {nullopt, nullopt, "0", "xterm", nullopt}, true, false, false},
        {"CLICOLOR=1, pipe", {nullopt, nullopt, "1", "xterm", nullopt}, false, false, false},
        {"CLICOLOR empty", {nullopt, nullopt, "", "xterm", nullopt}, true, true, true},
        {"forced, pipe", {"1", nullopt, nullopt, nullopt, nullopt}, false, true, true},
        {"forced empty, pipe", {"", nullopt, nullopt, nullopt, nullopt}, false, true, true},
        {"forced 0, pipe", {"0", nullopt, nullopt, nullopt, nullopt}, false, false, false},
        {"forced beats NO_COLOR", {"1", "1", "0", "dumb", nullopt}, false, true, true},
        {"log style never", {"1", nullopt, nullopt, "xterm", "never"}, true, true, false},
        {"log style always", {nullopt, "1", "0", "dumb", "always"}, false, false, true},
        {"log style auto", {nullopt, nullopt, nullopt, "xterm", "auto"}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(color::use_colors(c.env, Stream::Output, c.terminal), c.output);
        EXPECT_EQ(color::use_colors(c.env, Stream::Log, c.terminal), c.log);
    }
}

TEST(LogFilter, MalformedSpecificationsAreRejected) {
    for (const char* filter_text :
         {"zol_miner=loud", "a=b=c", "=debug", "info,zol_miner=verbose"}) {
        SCOPED_TRACE(filter_text);
        EXPECT_FALSE(log::detail::parse_filter(filter_text).ok());
    }
}

TEST(LogLine, LocalTimeLevelAndMessage) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    const auto time =
        std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(999);
    struct Case {
        level_enum level;
        const char* name;
    };
    for (const Case& c : {Case{lvl::err, "ERROR"}, Case{lvl::warn, "WARN"}, Case{lvl::info, "INFO"},
                          Case{lvl::debug, "DEBUG"}, Case{lvl::trace, "TRACE"}}) {
        EXPECT_EQ(log::detail::format_line(time, c.level, "hello {} world"),
                  std::string("2026-03-01 [14:05:09] ") + c.name + " hello {} world\n");
    }
}

TEST(LogLine, EscapeSequencesAreRemovedWhole) {
    struct Case {
        const char* in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"\x1b[1m\x1b[94mConfiguration:\x1b[0m", "Configuration:"},
        {"a\x1b[38;5;208mb\x1b[0mc", "abc"},
        {"title\x1b]0;window\x07 end", "title end"},
        {"cut\x1b[3", "cut"},
        {"ünïcödé ⛏️", "ünïcödé ⛏️"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log::detail::strip_escapes(c.in), c.out);
}

// Display width of a line made of single-width characters.
std::size_t columns(const std::string& line) {
    std::size_t n = 0;
    for (unsigned char ch : line)
        n += (ch & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST(Banner, StartBannerLayout) {
    const auto lines = lines_of(banner_text());
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "");
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(columns(lines[i]), 70u);
        const std::size_t indent = (i == 1 || i == 6) ? 2 : 1;
        EXPECT_EQ(lines[i].find_first_not_of(' ') >= indent, true);
        EXPECT_EQ(lines[i].substr(0, indent), std::string(indent, ' '));
    }
    // Four blank columns between the words, in every row.
    for (int i = 1; i <= 6; ++i)
        EXPECT_NE(lines[i].find("    "), std::string::npos);
    std::string rule = "       ";
    for (int i = 0; i < 63; ++i)
        rule += "═";
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], rule);
    EXPECT_EQ(lines[9], "             Zolnet High-Performance Miner v0.1.0");
    EXPECT_EQ(lines[10], rule);
    EXPECT_EQ(lines[11], "");
}

TEST(RedactUrl, PasswordIsMaskedWhateverItHolds) {
    struct Case {
        const char* in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:18071/json_rpc", "http://127.0.0.1:18071/json_rpc"},
        {"http://user:pw@host:1/x", "http://user:***@host:1/x"},
        {"https://user:p@ss:w0rd@host/", "https://user:***@host/"},
        {"stratum+tcp://rig:secret@pool:3333", "stratum+tcp://rig:***@pool:3333"},
        {"http://user@host/", "http://user@host/"},
        {"http://user:@host/", "http://user:@host/"},
        {"http://host/path?next=a:b@c", "http://host/path?next=a:b@c"},
        {"", ""},
        // Whatever the password holds, none of it is shown.
        {"http://user:pa/ss@host:8080/json_rpc", "http://user:***@host:8080/json_rpc"},
        {"http://user:pa#ss@host/json_rpc", "http://user:***@host/json_rpc"},
        {"http://user:pa?ss@host/json_rpc", "http://user:***@host/json_rpc"},
        {"http://user:p@ss@host/json_rpc", "http://user:***@host/json_rpc"},
        {"http://user:pa:ss@host/json_rpc", "http://user:***@host/json_rpc"},
        {"http://user:p%40s%2Fs@host/json_rpc", "http://user:***@host/json_rpc"},
        {"http://:secret@host/", "http://:***@host/"},
        {"user:secret@host:18081/json_rpc", "user:***@host:18081/json_rpc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zol
