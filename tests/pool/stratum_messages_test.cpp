/*
 * Pins down the plain message functions: classifying a line, reading a job, encoding a request,
 * rendering JSON for error texts, and judging replies. classify_line yields the StratumResponse
 * that the login, submit and keepalive rules take, and a login reply leads back into job parsing
 * for the job it holds. Small helpers reduce an outcome to a string, so the tables can hold
 * expected text directly. The last test leaves text behind and checks share arithmetic on 256-bit
 * hashes.
 */
#include "pool/stratum_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zol {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so table entries must be valid JSON even where the job is
// not.
std::string job_error(const std::string& text) {
    auto job = parse_job(json::parse(text));
    return job ? "ok" : job.error().message;
}

// Members are checked in the order job_id, blob, target, share_diff, height, and the first failure
// is reported; a wrong type counts as missing. Counts must be unsigned JSON integers: 1000.0 and
// 1e3 parse as floating point, -0 as a signed integer, and 18446744073709551616 is 2^64, one past
// the range. 2^64 - 1 still passes as a height, and so do empty strings and a zero share_diff.
TEST(ParseJob, ChecksInOrderAndStrictCounts) {
    const std::string rest = R"("blob":"0a0b","target":"ff","share_diff":5,"height":7)";
    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        {"[1,2]", "Missing job_id"},
        {R"({"job_id":5})", "Missing job_id"},
        {R"({"job_id":"j","share_diff":5,"height":7})", "Missing blob"},
        {R"({"job_id":"j","blob":"00","share_diff":5,"height":7})", "Missing target"},
        {R"({"job_id":"j","blob":"00","target":"ff","share_diff":1000.0,"height":7})",
         "Missing share_diff"},
        {R"({"job_id":"j","blob":"00","target":"ff","share_diff":1e3,"height":7})",
         "Missing share_diff"},
        {R"({"job_id":"j","blob":"00","target":"ff","share_diff":-5,"height":7})",
         "Missing share_diff"},
        {R"({"job_id":"j","blob":"00","target":"ff","share_diff":-0,"height":7})",
         "Missing share_diff"},
        {R"({"job_id":"j","blob":"00","target":"ff","share_diff":18446744073709551616,"height":7})",
         "Missing share_diff"},
        {R"({"job_id":"j","blob":"00","target":"ff","share_diff":"1000","height":7})",
         "Missing share_diff"},
        {R"({"job_id":"j","blob":"00","target":"ff","share_diff":5,"height":"7"})",
         "Missing height"},
        {R"({"job_id":"j",)" + rest + R"(,"extra":[1,{}]})", "ok"},
        {R"({"job_id":"j","blob":"","target":"","share_diff":0,"height":18446744073709551615})",
         "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(job_error(c.json), c.expected) << c.json;
    }
}

// Strings are kept as sent, with the spaces in " J1 " and the mixed case of 0A0b, and the target
// zz is not decoded at this stage.
TEST(ParseJob, TakesFieldsAndDefaults) {
    auto job = parse_job(
        json::parse(R"({"job_id":" J1 ","blob":"0A0b","target":"zz","share_diff":1000,"height":42,)"
                    R"("algorithm":"cn/r","network_difficulty":77,"network_hashrate":88})"));
    ASSERT_TRUE(job);
    // The values are positional, so a field inserted into StratumJob shifts those after it here.
    EXPECT_EQ(*job,
              (StratumJob{" J1 ", "0A0b", "zz", "cn/r", 1000, 42, 77, 88, "", std::nullopt, ""}));

    // Optional members are lenient where required ones are strict: absent, null, negative,
    // fractional or of the wrong type, they fall back to their defaults and the job is still
    // accepted.
    for (const char* extra : {"", R"(,"algorithm":null,"network_hashrate":-3)",
                              R"(,"algorithm":5,"network_difficulty":1.5)"}) {
        auto plain = parse_job(json::parse(
            std::string(R"({"job_id":"j","blob":"b","target":"t","share_diff":1,"height":2)") +
            extra + "}"));
        ASSERT_TRUE(plain) << extra;
        EXPECT_EQ(plain->algorithm, "cryptonight") << extra;
        EXPECT_EQ(plain->network_difficulty, 0u) << extra;
        EXPECT_EQ(plain->network_hashrate, 0u) << extra;
        EXPECT_EQ(plain->seed_hash, "") << extra;
    }
}

// The seed hash travels as text, unchecked here: whether a job needs it and
// whether it decodes is decided when the job is applied.
TEST(ParseJob, KeepsTheSeedHashAsSent) {
    const std::string head = R"({"job_id":"j","blob":"0c","target":"t","share_diff":1,"height":2,)";
    // null and a number both become the empty string, the same value an absent seed hash leaves,
    // so later code cannot tell these cases apart.
    const struct {
        std::string member;
        std::string expected;
    } cases[] = {
        {R"("seed_hash":")" + std::string(64, 'A') + R"(")", std::string(64, 'A')},
        {R"("seed_hash":"xyz")", "xyz"},
        {R"("seed_hash":null)", ""},
        {R"("seed_hash":5)", ""},
    };
    for (const auto& c : cases) {
        auto job = parse_job(json::parse(head + c.member + "}"));
        ASSERT_TRUE(job) << c.member;
        EXPECT_EQ(job->seed_hash, c.expected) << c.member;
    }
}

const std::string kJob = R"({"job_id":"j9","blob":"0a","target":"t","share_diff":3,"height":4})";

// The id is dereferenced without a test, so this relies on classify_line giving a reply only when
// an id was decoded. Whatever is neither reply nor job reads as nothing.
std::string describe(const ClassifiedLine& line) {
    if (const auto* reply = std::get_if<StratumResponse>(&line)) {
        return "reply " + std::to_string(*reply->id) +
               " result=" + (reply->result ? reply->result->dump() : "none") +
               " error=" + (reply->error ? reply->error->dump() : "none");
    }
    if (const auto* job = std::get_if<StratumJob>(&line)) {
        return "job " + job->job_id;
    }
    return "nothing";
}

// A decodable id makes the line a reply even when method is job, while an unusable id such as "x"
// still lets a job through. A null result or error counts as absent. White space is stripped
// beyond ASCII: one case wraps the object in U+00A0, U+2003 and U+3000. A repeated id or method,
// text after the object, or invalid UTF-8 drops the whole line.
TEST(ClassifyLine, RepliesJobsAndDroppedLines) {
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {"", "nothing"},
        {"   \t ", "nothing"},
        {R"({"id":3,"result":{"status":"OK"}})", R"(reply 3 result={"status":"OK"} error=none)"},
        {"{\"id\":3,\"result\":true}\r\n", "reply 3 result=true error=none"},
        {"\xC2\xA0\xE2\x80\x83{\"id\":3}\xE3\x80\x80\x0B", "reply 3 result=none error=none"},
        {R"({"id":5,"error":null,"result":null})", "reply 5 result=none error=none"},
        {R"({"error":{"code":1},"id":18446744073709551615})",
         R"(reply 18446744073709551615 result=none error={"code":1})"},
        // An id that cannot be decoded makes the line no reply.
        {R"({"id":"3","result":1})", "nothing"},
        {R"({"id":-1,"result":1})", "nothing"},
        {R"({"id":1.0,"result":1})", "nothing"},
        {R"({"id":18446744073709551616,"result":1})", "nothing"},
        {R"({"id":1,"id":2})", "nothing"},
        {R"({"id":1} x)", "nothing"},
        {R"({"id":1}{"id":2})", "nothing"},
        // Jobs.
        {R"({"method":"job","params":)" + kJob + "}", "job j9"},
        {R"({"jsonrpc":"2.0","id":null,"method":"job","params":)" + kJob + "}\r\n", "job j9"},
        {R"({"id":7,"method":"job","params":)" + kJob + "}", "reply 7 result=none error=none"},
        {R"({"id":"x","method":"job","params":)" + kJob + "}", "job j9"},
        {R"({"method":"Job","params":)" + kJob + "}", "nothing"},
        {R"({"method":"job","params":{"job_id":"j"}})", "nothing"},
        {R"({"method":"job","method":"job","params":)" + kJob + "}", "nothing"},
        {R"({"method":"mining.notify","params":[]})", "nothing"},
        {"not json", "nothing"},
        {"[1,2,3]", "nothing"},
        {"{\"id\":\xFF}", "nothing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(classify_line(c.line)), c.expected) << c.line;
    }
}

// Quotes, backslashes and control characters below 0x20 are escaped, in the short form where JSON
// has one; the slash, 0x7f and UTF-8 bytes go out as they are.
TEST(EncodeRequest, CompactWithEscapes) {
    EXPECT_EQ(*encode_request(7, "keepalive", {}), R"({"id":7,"method":"keepalive","params":[]})");
    EXPECT_EQ(*encode_request(1, "login", {"W.R"}),
              R"({"id":1,"method":"login","params":["W.R"]})");
    // The length 16 counts bytes, with \xC3\xA9 as two. The id is 2^64 - 1, which a signed or
    // floating type on the way would spoil.
    EXPECT_EQ(*encode_request(18446744073709551615u, "submit",
                              {std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9", 16)}),
              "{\"id\":18446744073709551615,\"method\":\"submit\",\"params\":"
              "[\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"]}");
    EXPECT_FALSE(encode_request(2, "login", {std::string("\xFF")}));
}

// These forms appear inside the login and share failure messages, so a change here changes those
// too. Object keys come out in byte order, B before a before b, whatever order was sent, and 1e3
// prints as 1000.0, which keeps floats distinct from integers.
TEST(RenderValue, DebugForms) {
    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        {"null", "Null"},
        {"true", "Bool(true)"},
        {"[false]", "Array [Bool(false)]"},
        {"-1", "Number(-1)"},
        {"18446744073709551615", "Number(18446744073709551615)"},
        {"1.0", "Number(1.0)"},
        {"1e3", "Number(1000.0)"},
        {"0.1", "Number(0.1)"},
        {"-2.5e-3", "Number(-0.0025)"},
        {R"("a\"b\\c\td\re\nf\u0000g\u001bh\u007fé")",
         R"(String("a\"b\\c\td\re\nf\0g\u{1b}h\u{7f}é"))"},
        {"[]", "Array []"},
        {"{}", "Object {}"},
        {R"([1,"x",[]])", R"(Array [Number(1), String("x"), Array []])"},
        {R"({"message":"Low difficulty","code":-1})",
         R"(Object {"code": Number(-1), "message": String("Low difficulty")})"},
        {R"({"b":1,"B":2,"a\n":{"z":null}})",
         R"(Object {"B": Number(2), "a\n": Object {"z": Null}, "b": Number(1)})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_value(json::parse(c.json)), c.expected) << c.json;
    }
}

// One stack frame per level would mean 200,000 frames, so the renderer has to cut the nesting at
// some depth and write "..." there. The test leaves that depth open.
TEST(RenderValue, DeepNestingDoesNotExhaustTheStack) {
    const std::size_t depth = 200'000;
    const auto value = json::parse(std::string(depth, '[') + std::string(depth, ']'));
    const std::string text = render_value(value);
    EXPECT_EQ(text.rfind("Array [Array [", 0), 0u);
    EXPECT_NE(text.find("..."), std::string::npos);
}

StratumResponse reply_of(const std::string& text) {
    return std::get<StratumResponse>(classify_line(text));
}

// For a login the result is looked at first, an error is quoted in debug form, and a reply with
// neither is invalid. A failure to parse the job passes through unchanged, as Missing blob shows.
TEST(ReplyRules, LoginSubmitKeepalive) {
    const std::string login_ok = R"({"id":1,"result":{"id":"s","job":)" + kJob + "}}";
    EXPECT_EQ(login_job_from_reply(reply_of(login_ok))->job_id, "j9");
    // A result wins over an error.
    EXPECT_TRUE(
        login_job_from_reply(reply_of(R"({"id":1,"error":"x","result":{"job":)" + kJob + "}}")));

    const struct {
        std::string line;
        std::string expected;
    } login_cases[] = {
        {R"({"id":1,"error":{"message":"Bad","code":-1}})",
         R"(Login failed: Object {"code": Number(-1), "message": String("Bad")})"},
        {R"({"id":1,"error":null})", "Invalid login response"},
        {R"({"id":1,"result":"OK"})", "Login response missing job data"},
        {R"({"id":1,"result":{"status":"OK"}})", "Login response missing job data"},
        {R"({"id":1,"result":{"job":{"job_id":"j"}}})", "Missing blob"},
    };
    for (const auto& c : login_cases) {
        auto job = login_job_from_reply(reply_of(c.line));
        ASSERT_FALSE(job) << c.line;
        EXPECT_EQ(job.error().message, c.expected);
    }

    // Submit and keepalive look at the error alone, so even result false counts as accepted. The
    // keepalive message is fixed and drops what the pool said.
    EXPECT_TRUE(check_submit_reply(reply_of(R"({"id":2,"error":null})")));
    EXPECT_TRUE(check_submit_reply(reply_of(R"({"id":2,"result":false})")));
    EXPECT_EQ(check_submit_reply(reply_of(R"({"id":2,"error":{"message":"Low","code":-1}})"))
                  .error()
                  .message,
              R"(Share rejected: Object {"code": Number(-1), "message": String("Low")})");
    EXPECT_TRUE(check_keepalive_reply(reply_of(R"({"id":3})")));
    EXPECT_EQ(check_keepalive_reply(reply_of(R"({"id":3,"error":"no"})")).error().message,
              "Keepalive failed");
}

// A hash H, read as a 256-bit little-endian number, meets difficulty d when H * d stays below
// 2^256. All bytes 0xFF give 2^256 - 1, which passes for 1 and overflows for 2; d = 0 makes the
// product 0 and passes. Achieved difficulty uses just the top word w3, as (2^64 - 1) / w3 rounded
// down.
TEST(Shares, NonceHexShareTestAndAchievedDifficulty) {
    EXPECT_EQ(nonce_to_hex(0), "00000000");
    EXPECT_EQ(nonce_to_hex(42), "0000002a");
    EXPECT_EQ(nonce_to_hex(4294967295u), "ffffffff");

    Hash hash{};
    hash.fill(0xFF);
    EXPECT_TRUE(meets_share_difficulty(hash, 0));
    EXPECT_TRUE(meets_share_difficulty(hash, 1));
    EXPECT_FALSE(meets_share_difficulty(hash, 2));
    EXPECT_EQ(achieved_difficulty(hash), 1u);

    // H = 2^255 - 1 meets 2 but not 3; w3 = 0x7fff... gives quotient 2.
    hash[31] = 0x7F;
    EXPECT_TRUE(meets_share_difficulty(hash, 2));
    EXPECT_FALSE(meets_share_difficulty(hash, 3));
    EXPECT_EQ(achieved_difficulty(hash), 2u);

    // A zero w3 yields the maximum instead of a division by zero; 2 gives 2^63 - 1 and 0x100000000
    // gives 2^32 - 1.
    const struct {
        std::uint64_t w3;
        std::uint64_t expected;
    } cases[] = {{0, 18446744073709551615u},
                 {1, 18446744073709551615u},
                 {2, 9223372036854775807u},
                 {0x100000000u, 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        Hash h{};
        h.fill(0xAB);  // low words do not matter
        // Stores w3 in bytes 24 to 31, lowest byte first, the layout in which the top word is
        // read.
        for (int i = 0; i < 8; ++i) {
            h[24 + i] = static_cast<std::uint8_t>(c.w3 >> (8 * i));
        }
        EXPECT_EQ(achieved_difficulty(h), c.expected) << c.w3;
    }

    // 0x55..55 times 3 is 2^256 - 1; one more and a carry out of the low
    // words overflows, though w3 * 3 fits in 64 bits either way.
    Hash third{};
    third.fill(0x55);
    EXPECT_TRUE(meets_share_difficulty(third, 3));
    // Byte 0 is the lowest, so H grows by 1 and H * 3 by 3, to 2^256 + 2. Multiplying the top word
    // alone would miss this.
    third[0] = 0x56;
    EXPECT_FALSE(meets_share_difficulty(third, 3));
}

}  // namespace
}  // namespace zol
