/*
 * Checks how a Stratum URL is split into host and port, how an endpoint is written back as text,
 * and how a worker id is picked from a configured value or the wallet string. The two larger tests
 * walk tables of literal inputs, with the input as the trace text, so a failure names its row. The
 * rows share no state.
 */
#include <gtest/gtest.h>

#include "pool/pool_mode.hpp"

namespace zol {
namespace {

// A refused row compares only the message, so its port is never looked at.
struct UrlCase {
    const char* url;
    const char* host;  // nullptr: the URL is refused with `error`
    std::uint16_t port;
    const char* error;
};

TEST(ParseStratumUrl, HostPortAndRefusals) {
    // Answer to a wrong shape, such as one colon too many in "h:1:2" or a bracket left open. A
    // well-shaped URL with a bad port, such as "h:65536", gets a message of its own.
    constexpr const char* kFormat = "Invalid Stratum URL format. Expected: stratum+tcp://host:port";
    const UrlCase cases[] = {
        {"stratum+tcp://192.0.2.7:3333", "192.0.2.7", 3333, ""},
        {"stratum+tcp://stratum+tcp://h:1", "h", 1, ""},
        {"stratum+tcp://h:+80", "h", 80, ""},
        {"stratum+tcp://:0", "", 0, ""},
        {"stratum+tcp://pool.example:65535", "pool.example", 65535, ""},
        {"stratum+tcp://h:00080", "h", 80, ""},
        {"STRATUM+TCP://h:1", nullptr, 0, "URL must start with stratum+tcp://"},
        {"http://h:1", nullptr, 0, "URL must start with stratum+tcp://"},
        {"stratum+tcp://h", nullptr, 0, kFormat},
        {"stratum+tcp://h:1:2", nullptr, 0, kFormat},
        {"stratum+tcp://[::1]:3333", "::1", 3333, ""},
        {"stratum+tcp://[2001:db8::7]:80", "2001:db8::7", 80, ""},
        {"stratum+tcp://[::ffff:192.0.2.7]:1", "::ffff:192.0.2.7", 1, ""},
        {"stratum+tcp://::1:3333", nullptr, 0, kFormat},
        {"stratum+tcp://[::1]", nullptr, 0, kFormat},
        {"stratum+tcp://[::1:3333", nullptr, 0, kFormat},
        {"stratum+tcp://[]:3333", nullptr, 0, kFormat},
        {"stratum+tcp://[::1]3333", nullptr, 0, kFormat},
        {"stratum+tcp://[::1]:3333:1", nullptr, 0, kFormat},
        {"stratum+tcp://[h/x]:3333", nullptr, 0, kFormat},
        {"stratum+tcp://[::1]:x", nullptr, 0, "Invalid port number"},
        {"stratum+tcp://h:-1", nullptr, 0, "Invalid port number"},
        {"stratum+tcp://h:3333/", nullptr, 0, "Invalid port number"},
        {"stratum+tcp://h:65536", nullptr, 0, "Invalid port number"},
        {"stratum+tcp://h:99999999999999999999", nullptr, 0, "Invalid port number"},
        {"stratum+tcp://h:", nullptr, 0, "Invalid port number"},
        {"stratum+tcp://h:+", nullptr, 0, "Invalid port number"},
        {"stratum+tcp://h:++1", nullptr, 0, "Invalid port number"},
        {"stratum+tcp://h: 80", nullptr, 0, "Invalid port number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_stratum_url(c.url);
        if (c.host == nullptr) {
            ASSERT_FALSE(parsed.ok());
            EXPECT_EQ(parsed.error().message, c.error);
        } else {
            ASSERT_TRUE(parsed.ok()) << parsed.error().message;
            EXPECT_EQ(parsed->host, c.host);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

// The brackets keep the port apart from the address's own colons; bare, this would read
// "::1:3333", a form the parser refuses.
TEST(StratumEndpoint, ShownWithBracketsAroundAnIpv6Address) {
    EXPECT_EQ((StratumEndpoint{"::1", 3333}.text()), "[::1]:3333");
    EXPECT_EQ((StratumEndpoint{"pool.example", 80}.text()), "pool.example:80");
}

// The wallet fallback takes at most eight characters: "4AbcdefghJK" gives "worker_4Abcdefg", while
// the shorter "4Abc" is used whole.
TEST(ChooseWorkerId, ConfiguredThenSuffixThenWalletPrefix) {
    struct Case {
        std::optional<std::string> configured;
        const char* wallet;
        const char* expected;
    };
    const Case cases[] = {
        {"rig1", "4AbcdefghJK.rig2", "rig1"},
        {"", "4AbcdefghJK.rig2", ""},  // set but empty still wins
        {std::nullopt, "4AbcdefghJK.rig2", "rig2"},
        {std::nullopt, "4AbcdefghJK", "worker_4Abcdefg"},
        {std::nullopt, "4Abc", "worker_4Abc"},
        {std::nullopt, "4AbcdefghJK.", ""},  // an empty suffix is still a suffix
    };
    for (const auto& c : cases) {
        // The first three rows have the same wallet; the expected id tells them apart.
        SCOPED_TRACE(c.wallet);
        EXPECT_EQ(choose_worker_id(c.configured, split_wallet(c.wallet)), c.expected);
    }
}

}  // namespace
}  // namespace zol
