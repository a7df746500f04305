// The shared text helpers: UTF-8 decoding, quoting, unsigned numbers and the
// banner frame.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/banner.hpp"
#include "utils/parse_number.hpp"
#include "utils/quote.hpp"
#include "utils/utf8.hpp"

namespace zol {
namespace {

TEST(Utf8, DecodesWellFormedSequencesOnly) {
    struct Case {
        std::string text;
        std::optional<char32_t> code_point;  // of the first character
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"A", U'A', 1},
        {std::string("\0", 1), U'\0', 1},
        {"\xc3\xa9", U'\u00e9', 2},
        {"\xe2\x9b\x8f", U'\u26cf', 3},
        {"\xf0\x9f\x92\x9a", U'\U0001f49a', 4},
        {"\xf4\x8f\xbf\xbf", U'\U0010ffff', 4},
        {"\xef\xbf\xbd", U'\ufffd', 3},
        {"\x80", std::nullopt, 0},              // continuation byte first
        {"\xc0\xaf", std::nullopt, 0},          // overlong two-byte form
        {"\xe0\x80\xaf", std::nullopt, 0},      // overlong three-byte form
        {"\xf0\x80\x80\xaf", std::nullopt, 0},  // overlong four-byte form
        {"\xed\xa0\x80", std::nullopt, 0},      // surrogate
        {"\xf4\x90\x80\x80", std::nullopt, 0},  // above U+10FFFF
        {"\xf5\x80\x80\x80", std::nullopt, 0},
        {"\xe2\x9b", std::nullopt, 0},  // cut short
        {"\xc3(", std::nullopt, 0},     // not a continuation
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const auto decoded = utf8::decode(c.text, 0);
        ASSERT_EQ(decoded.has_value(), c.code_point.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->code_point, *c.code_point);
            EXPECT_EQ(decoded->length, c.length);
        }
        const bool whole = c.text.empty() || (c.code_point && c.length == c.text.size());
        EXPECT_EQ(utf8::valid(c.text), whole);
    }
    EXPECT_TRUE(utf8::valid("plain ünïcödé ⛏️ 💚"));
    EXPECT_FALSE(utf8::valid("good then \xff"));
    EXPECT_FALSE(utf8::decode("ab", 2));
}

TEST(QuoteEscaped, EscapesQuotesBackslashesAndEveryControlCharacter) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"Wallet address is required", R"("Wallet address is required")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {std::string("nul\0end", 7), R"("nul\0end")"},
        {"\x1b[31mred", R"("\u{1b}[31mred")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"c1\xc2\x85", R"("c1\u{85}")"},  // NEL, a C1 control
        {"ünïcödé ⛏️", R"("ünïcödé ⛏️")"},
        {"bad \xff byte", "\"bad \xff byte\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_escaped(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(ParseUnsigned, DecimalWithOptionalPlusWithin64Bits) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"7", 7},
        {"+7", 7},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++7", std::nullopt},
        {"+-7", std::nullopt},
        {"-1", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_unsigned(c.text), c.value) << c.text;
}

TEST(Banner, FrameIsTitleBetweenTwoSeventyColumnRules) {
    const std::string rule = horizontal_rule(70);
    EXPECT_EQ(rule.size(), 70 * std::string("═").size());
    EXPECT_EQ(horizontal_rule(0), "");
    if (color::enabled())
        GTEST_SKIP() << "colours are on for this process";
    EXPECT_EQ(framed_banner("  MINER STOPPED", color::Color::BrightYellow),
              "\n" + rule + "\n  MINER STOPPED\n" + rule + "\n\n");
}

}  // namespace
}  // namespace zol
