/*
 * Checks how pool text becomes mining work, and how requests are written, for the two wire
 * dialects that codec_for hands out. A line is classified as a reply, a job or a refused job;
 * replies then become a value or an error text, and job_from_stratum turns a job into work whose
 * version picks the engine and whose bound judges hashes. Target decoding comes first because the
 * standard login and job cases build on it. Fingerprint parsing stands apart at the end.
 */
#include "pool/stratum_codec.hpp"
#include "pow/engine_source.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "mining/difficulty.hpp"
#include "pool/share_sink.hpp"
#include "pool/share_target.hpp"
#include "utils/fingerprint.hpp"

namespace zol {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// std::get throws std::bad_variant_access when the line was classed as anything but a reply, so a
// mistyped test line fails the test instead of passing unnoticed.
StratumResponse reply(const std::string& line) {
    auto classified = classify_line(line);
    return std::get<StratumResponse>(classified);
}

// Targets are little-endian hex in two widths. Eight digits hold a 32-bit t, widened as kMax64 /
// (0xFFFFFFFF / t) with both divisions rounding down: e4a60000 reads as 0xa6e4 = 42724, 4294967295
// / 42724 = 100528, so the bound is kMax64 / 100528. Sixteen digits are the 64-bit bound itself.
// Zero is refused in both widths, which leaves 0 free to mark refusal in the table.
TEST(ShareTarget, DecodesBothFormsAndRefusesBadOnes) {
    const struct {
        std::string target;
        std::uint64_t bound;  // 0: refused
    } cases[] = {
        {"ffffffff", kMax64},  // t = 2^32-1: every hash
        {"00000100", kMax64 / (0xFFFFFFFFull / 0x00010000)},
        {"01000000", kMax64 / 0xFFFFFFFFull},  // t = 1: the smallest compact bound
        {"e4a60000", kMax64 / (0xFFFFFFFFull / 0xa6e4)},
        {"0000000000000080", 0x8000000000000000ull},
        {"ffffffffffffffff", kMax64},
        {"0100000000000000", 1},
        {"00000000", 0},
        {"0000000000000000", 0},
        {"fffffff", 0},
        {"ffffffffff", 0},
        {"", 0},
        {"zzzzzzzz", 0},
        {"ffff ffff", 0},
    };
    for (const auto& c : cases) {
        const auto bound = decode_share_target(c.target);
        if (c.bound == 0) {
            ASSERT_FALSE(bound) << c.target;
            EXPECT_EQ(bound.error().kind, ErrorKind::Protocol);
            EXPECT_NE(bound.error().message.find("Bad target"), std::string::npos);
        } else {
            ASSERT_TRUE(bound) << c.target << ": " << bound.error().message;
            EXPECT_EQ(*bound, c.bound) << c.target;
        }
    }
    EXPECT_EQ(difficulty_of_bound(kMax64 / 1000), 1000u);
}

// The tail is bytes 24 to 31 read as a little-endian number, and the comparison is strict: 0x10
// passes a bound of 0x11 but not one of 0x10. With byte 31 set the tail is 0x0100000000000010.
TEST(ShareTarget, AHashIsAShareWhenItsLastEightBytesAreBelowTheBound) {
    Hash hash{};
    hash[24] = 0x10;  // tail = 0x10; the first 24 bytes do not count
    hash[0] = 0xFF;
    EXPECT_TRUE(hash_below_bound(hash, 0x11));
    EXPECT_FALSE(hash_below_bound(hash, 0x10));
    hash[31] = 0x01;  // the most significant byte is the last
    EXPECT_FALSE(hash_below_bound(hash, 0x0100000000000000ull));
    EXPECT_TRUE(hash_below_bound(hash, 0x0100000000000011ull));
}

// The nonce 0x12345678 goes to zolnet as the number's digits, 12345678, and to a standard pool as
// its little-endian bytes, 78563412. Zolnet params are positional and leave out the password and
// the session id; the standard ones are named and carry them. Both join wallet and rig name with a
// dot.
TEST(StratumCodec, RequestLinesAreByteExact) {
    const StratumCodec& zolnet = codec_for(PoolDialect::Zolnet);
    const StratumCodec& standard = codec_for(PoolDialect::Cryptonote);
    const LoginParams login{"4WALLET", "rig1", "secret"};
    const ShareParams share{"sess-9", "rig1", "job-3", 0x12345678u,
                            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
    const struct {
        Result<std::string> line;
        std::string expected;
    } cases[] = {
        {zolnet.login_request(1, login), R"({"id":1,"method":"login","params":["4WALLET.rig1"]})"},
        {zolnet.submit_request(7, share),
         R"({"id":7,"method":"submit","params":["rig1","job-3","12345678",")" +
             std::string(share.hash_hex) + R"("]})"},
        {zolnet.keepalive_request(8, "sess-9"), R"({"id":8,"method":"keepalive","params":[]})"},
        {standard.login_request(1, login),
         R"({"id":1,"jsonrpc":"2.0","method":"login","params":{"login":"4WALLET.rig1",)"
         R"("pass":"secret","agent":"zol-miner/0.1.0","rigid":"rig1",)"
         R"("algo":["cn/0","cn/1","cn/2","cn/r","rx/0"]}})"},
        {standard.submit_request(7, share),
         R"({"id":7,"jsonrpc":"2.0","method":"submit","params":{"id":"sess-9","job_id":"job-3",)"
         R"("nonce":"78563412","result":")" +
             std::string(share.hash_hex) + R"("}})"},
        {standard.keepalive_request(8, "sess-9"),
         R"({"id":8,"jsonrpc":"2.0","method":"keepalived","params":{"id":"sess-9"}})"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.line) << c.expected;
        EXPECT_EQ(*c.line, c.expected);
    }
    // Text that is not UTF-8 fails instead of writing a broken line.
    EXPECT_FALSE(standard.login_request(1, {"4W", "rig\xff", "x"}));
}

// An empty session id counts as missing, a bad job inside a login fails the login with the job's
// own message, and an error that is a bare string appears in its debug form. An escape character
// in the pool's message comes out as the visible text \x1b, not as a control byte.
TEST(StratumCodec, StandardRepliesBecomeOutcomes) {
    const StratumCodec& standard = codec_for(PoolDialect::Cryptonote);
    const std::string job =
        R"({"job_id":"j1","blob":"0a0b","target":"b88d0600","height":12,"algo":"cn/r"})";
    const struct {
        std::string line;
        std::string outcome;  // "ok" or the failure text
    } logins[] = {
        {R"({"id":1,"result":{"id":"s1","job":)" + job + R"(,"status":"OK"}})", "ok"},
        {R"({"id":1,"error":{"code":-1,"message":"Invalid\u001b[31m wallet"}})",
         "Login failed: Invalid\\x1b[31m wallet"},
        {R"({"id":1,"error":"busy"})", R"(Login failed: String("busy"))"},
        {R"({"id":1,"result":{"job":)" + job + "}}", "Login response missing session id"},
        {R"({"id":1,"result":{"id":"","job":)" + job + "}}", "Login response missing session id"},
        {R"({"id":1,"result":{"id":"s1"}})", "Login response missing job data"},
        {R"({"id":1,"result":{"id":"s1","job":{"job_id":"j","blob":"00","target":"0"}}})",
         R"(Bad target "0": expected 8 or 16 hex digits)"},
        {R"({"id":1,"result":{"id":"s1","job":{"job_id":"j","target":"ffffffff"}}})",
         "Missing blob"},
        {R"({"id":1,"result":[]})", "Invalid login response"},
    };
    for (const auto& c : logins) {
        const auto login = standard.login_reply(reply(c.line));
        EXPECT_EQ(login ? "ok" : login.error().message, c.outcome) << c.line;
    }
    const auto login = standard.login_reply(
        reply(R"({"id":1,"result":{"id":"s1","job":)" + job + R"(,"extensions":["nicehash"]}})"));
    ASSERT_TRUE(login);
    EXPECT_EQ(login->session_id, "s1");
    EXPECT_TRUE(login->nicehash);
    EXPECT_EQ(login->job.algo, "cn/r");
    EXPECT_EQ(login->job.height, 12u);
    ASSERT_TRUE(login->job.share_bound);
    // The job line carries no share_diff, so it is derived from the bound. Target b88d0600 reads
    // as 0x00068db8 = 429496, and 4294967295 / 429496 = 10000, which makes the bound kMax64 /
    // 10000.
    EXPECT_EQ(login->job.share_diff, difficulty_of_bound(*login->job.share_bound));

    // A submit passes on status OK or a plain true. A reply with neither result nor error is a
    // rejection here, whereas check_submit_reply accepts one, so the two rules cannot be merged.
    const struct {
        std::string line;
        std::string outcome;
    } submits[] = {
        {R"({"id":5,"result":{"status":"OK"}})", "ok"},
        {R"({"id":5,"result":true})", "ok"},
        {R"({"id":5,"error":{"code":-1,"message":"Low difficulty share"}})",
         "Share rejected: Low difficulty share"},
        {R"({"id":5})", "Share rejected: reply without a result"},
        {R"({"id":5,"result":{"status":"BUSY"}})", "Share rejected: status BUSY"},
    };
    for (const auto& c : submits) {
        const auto outcome = standard.submit_reply(reply(c.line));
        EXPECT_EQ(outcome ? "ok" : outcome.error().message, c.outcome) << c.line;
    }
}

// An unusable standard job comes back with its id and a reason instead of vanishing. Height may be
// absent, as j5 shows, but a negative one refuses the job.
TEST(StratumCodec, StandardJobNotificationsAreUsedOrRefusedWithAReason) {
    const StratumCodec& standard = codec_for(PoolDialect::Cryptonote);
    const auto refused = [&](const std::string& params) {
        auto line =
            standard.classify(R"({"jsonrpc":"2.0","method":"job","params":)" + params + "}");
        const auto* job = std::get_if<RefusedJob>(&line);
        return job == nullptr ? std::string("not refused") : job->job_id + ": " + job->reason;
    };
    EXPECT_EQ(refused(R"({"job_id":"j2","blob":"00","target":"xyzxyzxy"})"),
              R"(j2: Bad target "xyzxyzxy": not hex)");
    EXPECT_EQ(refused(R"({"job_id":"j3","blob":"00"})"), "j3: Missing target");
    EXPECT_EQ(refused(R"({"job_id":"j4","blob":"00","target":"ffffffff","height":-1})"),
              "j4: Bad height");
    auto good = standard.classify(
        R"({"method":"job","params":{"job_id":"j5","blob":"00","target":"ffffffffffffffff"}})");
    ASSERT_TRUE(std::holds_alternative<StratumJob>(good));
    // The zolnet reader keeps ignoring jobs it cannot decode without a word.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        codec_for(PoolDialect::Zolnet).classify(R"({"method":"job","params":{"job_id":"j2"}})")));
}

// A session id plus a job with an eight-digit target and no share_diff points to the standard
// dialect, as does the Invalid params error. A job that brings share_diff and height, or a result
// without a session id, does not.
TEST(StratumCodec, AZolnetLoginAnsweredLikeAStandardPoolIsRecognised) {
    const struct {
        std::string line;
        bool standard;
    } cases[] = {
        {R"({"id":1,"error":{"code":-1,"message":"Invalid params"}})", true},
        {R"({"id":1,"result":{"id":"s","job":{"job_id":"j","blob":"00","target":"ffffffff"}}})",
         true},
        {R"({"id":1,"result":{"id":"s","job":{"job_id":"j","blob":"00","target":"ff",)"
         R"("share_diff":5,"height":1}}})",
         false},
        {R"({"id":1,"result":{"job":{"job_id":"j","blob":"00","target":"ffffffff"}}})", false},
        {R"({"id":1,"result":{"status":"OK"}})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suggests_standard_dialect(reply(c.line)), c.standard) << c.line;
}

// A named algorithm overrides the version byte in the blob: byte 0 is 0, yet cn/0 gives 1 and cn/r
// gives 10. With an empty name the blob decides, hence 0. EngineSource must then return an engine
// that reports the same version.
TEST(StratumCodec, TheJobsAlgorithmChoosesTheEngineAndTheTargetTheShareTest) {
    StratumJob job;
    job.job_id = "j";
    // The 07 sits in byte 1, so reading the version from the wrong byte would give 7 instead of 0.
    job.blob = std::string(2, '0') + "07" + std::string(84, '0');  // byte 0: major version 0
    job.share_bound = 0x1000;
    job.share_diff = difficulty_of_bound(0x1000);
    const struct {
        std::string algo;
        int version;  // -1: refused
    } cases[] = {{"", 0}, {"cn/0", 1}, {"cn/1", 7}, {"cn/2", 8}, {"cn/r", 10}, {"cn/zz", -1}};
    EngineSource engines;
    for (const auto& c : cases) {
        job.algo = c.algo;
        auto made = job_from_stratum(job);
        if (c.version < 0) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message, "Unknown algorithm \"cn/zz\"");
            continue;
        }
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(made->major_version, c.version) << c.algo;
        auto engine = engines.engine_for(made->major_version, made->seed_hash);
        ASSERT_TRUE(engine) << engine.error().message;
        EXPECT_EQ((*engine)->major_version(), c.version) << c.algo;
    }
    job.algo = "rx/0";
    EXPECT_FALSE(job_from_stratum(job)) << "a RandomX job needs a seed hash";

    job.algo.clear();
    auto made = job_from_stratum(job).value();
    Hash hash{};
    hash[25] = 0x0F;  // tail 0x0F00: below the bound, though its difficulty is far lower
    EXPECT_TRUE(made.met_by(hash));
    // Byte 25 is the second byte of the tail, so the tail becomes 0x1000, equal to the bound, and
    // equal is not below.
    hash[25] = 0x10;
    EXPECT_FALSE(made.met_by(hash));
}

// Either case is accepted, bare or in colon-separated pairs, and the text form is lowercase
// without colons. Two of the refused texts have the right length and one wrong character, so a
// length check alone is not enough.
TEST(Fingerprint, ParsesSixtyFourHexDigitsWithOrWithoutColons) {
    const std::string hex = "8601373f6ab8c270e2a61239177057837602e73a2db1cb939805ed81c1556be6";
    std::string colons;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        colons.append(i ? ":" : "").append(hex, i, 2);
    std::string upper = colons;
    // std::toupper needs a value that fits unsigned char or EOF, and plain char may be negative,
    // hence the inner cast.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {hex, true},
        {colons, true},
        {upper, true},
        {hex.substr(2), false},
        {hex + "00", false},
        {"", false},
        {"g" + hex.substr(1), false},
        {hex.substr(0, 63) + " ", false},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_fingerprint(c.text);
        ASSERT_EQ(parsed.ok(), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(fingerprint_text(*parsed), hex);
        else
            EXPECT_EQ(parsed.error().kind, ErrorKind::Configuration);
    }
}

}  // namespace
}  // namespace zol
