#include "utils/peer_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zol {
namespace {

TEST(EscapeControl, PeerTextCannotBreakALogLineOrDriveTheTerminal) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"job-42", "job-42"},
        {"", ""},
        {"a\nINFO 💚 SHARE ACCEPTED | forged", "a\\nINFO 💚 SHARE ACCEPTED | forged"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b"
         "2J",
         "\\u{9b}2J"},  // C1 control sequence introducer
        {"\xc2\x85next", "\\u{85}next"},
        // Other text, backslashes and bytes that are not UTF-8 stay as they are.
        {"é ⚡ \xc2\xa0 back\\slash", "é ⚡ \xc2\xa0 back\\slash"},
        {"\xff\xc2", "\xff\xc2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_control(c.in), c.out) << c.in;
        // Escaping twice changes nothing more.
        EXPECT_EQ(escape_control(escape_control(c.in)), c.out) << c.in;
    }
}

}  // namespace
}  // namespace zol
