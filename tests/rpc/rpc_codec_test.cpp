// Reply decoding, request encoding and the values derived from node records.

#include <gtest/gtest.h>

#include <string>

#include "rpc/node_records.hpp"
#include "rpc/rpc_codec.hpp"

namespace zol {
namespace {

// Base reply that the decoding cases edit by plain text search. Key order matters to them: "1000"
// has to turn up first as the height value and "true" first as the value of synchronized, or a
// case would alter another field than the one its expected error names.
const std::string kInfo =
    R"({"height":1000,"difficulty":120000,"target":60,"tx_pool_size":3,"alt_blocks_count":0,)"
    R"("outgoing_connections_count":8,"incoming_connections_count":2,"white_peerlist_size":100,)"
    R"("synchronized":true,"status":"OK"})";

// The result is pasted in as raw text, so callers can pass an object, an array, null or broken
// JSON.
std::string envelope(const std::string& result) {
    return R"({"jsonrpc":"2.0","id":"1","result":)" + result + "}";
}

// kInfo with `from` replaced by `to` (first occurrence).
std::string info_with(const std::string& from, const std::string& to) {
    std::string s = kInfo;
    auto pos = s.find(from);
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. If the text
    // is missing, this line reports which text it was, and replace then throws std::out_of_range
    // on npos, so a case can't run on unedited input by mistake.
    EXPECT_NE(pos, std::string::npos) << from;
    return s.replace(pos, from.size(), to);
}

struct ReplyCase {
    const char* name;
    std::string body;
    std::string error;  // "" = decodes; otherwise the error text or, for
                        // decoding errors, its start
};

// Fixes how strict the decoder is. Keys it doesn't know are ignored, even when repeated, while a
// known key may appear once. Integers must be plain digits within range: 18446744073709551615
// decodes, but one more fails, and so do "-0", "1000.0" and "1e3". A null error counts as no
// error, while a real error object is reported even when a good result stands beside it.
TEST(RpcReplyDecoding, GetInfoReplies) {
    const std::string decode = std::string(kDecodeErrorPrefix);
    // Two cases depend on exact numbers. The error code 2147483648 is one above the largest signed
    // 32-bit value. The truncated body keeps 40 characters: the envelope takes 35 before the
    // result, so the text ends inside the first key, at {"hei.
    const ReplyCase cases[] = {
        {"good", envelope(kInfo), ""},
        {"keys in any order",
         R"({"result":{"status":"OK","synchronized":true,"white_peerlist_size":100,)"
         R"("incoming_connections_count":2,"outgoing_connections_count":8,"alt_blocks_count":0,)"
         R"("tx_pool_size":3,"target":60,"difficulty":120000,"height":1000},"id":"9","jsonrpc":"2.0"})",
         ""},
        {"unknown keys anywhere",
         R"({"extra":{"a":1,"a":2},"id":"9","jsonrpc":"1.0","result":)" +
             info_with(R"("status":"OK")", R"("status":"OK","more":{"deep":[true]})") + "}",
         ""},
        {"error null and result",
         R"({"jsonrpc":"2.0","id":"1","error":null,"result":)" + kInfo + "}", ""},
        {"max u64", envelope(info_with("120000", "18446744073709551615")), ""},
        {"repeated envelope key", R"({"jsonrpc":"2.0","id":"1","id":"2","result":)" + kInfo + "}",
         decode + "duplicate field `id`"},
        {"repeated result key", envelope(info_with(R"("target":60)", R"("target":60,"target":60)")),
         decode + "duplicate field `target`"},
        {"missing jsonrpc", R"({"id":"1","result":)" + kInfo + "}",
         decode + "missing field `jsonrpc`"},
        {"missing id", R"({"jsonrpc":"2.0","result":)" + kInfo + "}",
         decode + "missing field `id`"},
        {"numeric id", R"({"jsonrpc":"2.0","id":1,"result":)" + kInfo + "}",
         decode + "invalid type for `id`"},
        {"missing record field", envelope(info_with(R"("white_peerlist_size":100,)", "")),
         decode + "missing field `white_peerlist_size`"},
        {"negative", envelope(info_with("1000", "-1")), decode + "invalid type for `height`"},
        {"minus zero", envelope(info_with("1000", "-0")), decode + "invalid type for `height`"},
        {"fraction", envelope(info_with("1000", "1000.0")), decode + "invalid type for `height`"},
        {"exponent", envelope(info_with("1000", "1e3")), decode + "invalid type for `height`"},
        {"too large", envelope(info_with("120000", "18446744073709551616")),
         decode + "invalid type for `difficulty`"},
        {"integer as string", envelope(info_with("1000", "\"1000\"")),
         decode + "invalid type for `height`"},
        {"number for boolean", envelope(info_with("true", "1")),
         decode + "invalid type for `synchronized`"},
        {"result null", envelope("null"), "No result in RPC response"},
        {"neither result nor error", R"({"jsonrpc":"2.0","id":"1"})", "No result in RPC response"},
        {"error wins over result",
         R"({"jsonrpc":"2.0","id":"1","result":)" + kInfo +
             R"(,"error":{"message":"busy","code":-1}})",
         "RPC error -1: busy"},
        {"error code out of 32-bit range",
         R"({"jsonrpc":"2.0","id":"1","error":{"code":2147483648,"message":"x"}})",
         decode + "invalid type for `code`"},
        {"error without message", R"({"jsonrpc":"2.0","id":"1","error":{"code":1}})",
         decode + "missing field `message`"},
        {"result of the wrong shape", envelope("[1,2]"), decode + "invalid type"},
        {"not JSON", "<html>busy</html>", decode},
        {"truncated", envelope(kInfo).substr(0, 40), decode},
        {"top level not an object", "[]", decode},
        {"empty body", "", decode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_get_info_reply(c.body);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the check fails, so error() isn't called
            // on a good reply.
            EXPECT_TRUE(r.ok()) << r.error().message;
        } else {
            // The error is read below, so a reply that decoded by mistake has to stop here. ASSERT
            // returns from the whole test, so the remaining cases don't run.
            ASSERT_FALSE(r.ok());
            // rfind with start 0 is a starts-with check. Decoding errors are compared only over
            // the length of the expected text, which leaves room for detail after it; where the
            // case gives just the prefix, only the prefix is checked. Other errors, such as "RPC
            // error -1: busy", must match in full.
            if (c.error.rfind(decode, 0) == 0) {
                EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
            } else {
                EXPECT_EQ(r.error().message, c.error);
            }
        }
    }
}

TEST(RpcReplyDecoding, GetInfoFields) {
    auto r = decode_get_info_reply(envelope(kInfo));
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The initializer is positional and its eight numbers all differ, so two fields swapped during
    // decoding would make the comparison fail.
    NodeInfo expected{1000, 120000, 60, 3, 0, 8, 2, 100, true, "OK"};
    EXPECT_EQ(*r, expected);
}

TEST(RpcReplyDecoding, BlockTemplateReplies) {
    // The reply carries reserved_offset, which has no counterpart in the expected record below:
    // the decoder has to pass over it.
    const std::string full =
        R"({"difficulty":5,"height":77,"blocktemplate_blob":"0707aa","blockhashing_blob":"0707bb",)"
        R"("expected_reward":600,"seed_height":0,"seed_hash":"ss","prev_hash":"pp",)"
        R"("reserved_offset":130})";
    // The text to remove includes its trailing comma, so what is left is still valid JSON and only
    // the missing key is tested. Text that isn't found makes erase throw.
    auto without = [&](const std::string& key_value) {
        std::string s = full;
        return s.erase(s.find(key_value), key_value.size());
    };

    auto r = decode_get_block_template_reply(envelope(full));
    ASSERT_TRUE(r.ok()) << r.error().message;
    BlockTemplate expected{5, 77, "0707aa", "0707bb", 600, 0, "ss", "pp"};
    EXPECT_EQ(*r, expected);

    // prev_hash may be absent and then reads as an empty string, unlike seed_hash below, whose
    // absence is an error.
    auto no_prev = decode_get_block_template_reply(envelope(without(R"("prev_hash":"pp",)")));
    ASSERT_TRUE(no_prev.ok()) << no_prev.error().message;
    EXPECT_EQ(no_prev->prev_hash, "");

    auto no_seed = decode_get_block_template_reply(envelope(without(R"("seed_hash":"ss",)")));
    ASSERT_FALSE(no_seed.ok());
    EXPECT_NE(no_seed.error().message.find("missing field `seed_hash`"), std::string::npos);

    std::string huge = full;
    // The first "5" in the text is the value of difficulty. Replacing it gives 2^64, one more than
    // an unsigned 64-bit integer can hold.
    huge.replace(huge.find("5"), 1, "18446744073709551616");
    EXPECT_FALSE(decode_get_block_template_reply(envelope(huge)).ok());

    // Decoding doesn't judge the status: BUSY is a well-formed reply, and it is left to the caller
    // to treat it as a refusal. An empty object is rejected, though.
    auto submit = decode_submit_block_reply(envelope(R"({"status":"BUSY","extra":1})"));
    ASSERT_TRUE(submit.ok());
    EXPECT_EQ(submit->status, "BUSY");
    EXPECT_FALSE(decode_submit_block_reply(envelope("{}")).ok());
}

// Whole strings are compared, so key order and the absence of spaces are part of what is tested.
// The params argument is JSON text already and goes in without quotes.
TEST(RpcRequestEncoding, CompactEnvelopeInKeyOrder) {
    EXPECT_EQ(encode_rpc_request("1", "get_info", get_info_params()),
              R"({"jsonrpc":"2.0","id":"1","method":"get_info","params":{}})");
    EXPECT_EQ(encode_rpc_request("17", "get_block_template", get_block_template_params("W")),
              R"({"jsonrpc":"2.0","id":"17","method":"get_block_template",)"
              R"("params":{"wallet_address":"W","reserve_size":60}})");
    // The params here are an array holding the blob, not an object with named keys as for
    // get_block_template.
    EXPECT_EQ(submit_block_params("00ff"), R"(["00ff"])");
    // JSON string escapes: two-character forms, lowercase \u00xx for other
    // control characters, non-ASCII unchanged.
    EXPECT_EQ(get_block_template_params("a\"\\\n\t\r\b\f\x01\x1f é"),
              R"({"wallet_address":"a\"\\\n\t\r\b\f\u0001\u001f é","reserve_size":60})");
}

TEST(NodeRecords, MajorVersion) {
    const std::string parse_error = "Failed to parse major_version: invalid digit found in string";
    struct Case {
        std::string blob;
        int version;  // -1: error
        std::string error;
        bool randomx;
    };
    // Only the first two characters count, read as one hex byte: "0a00" gives 10. A plus sign
    // before a digit is accepted, so "+7" gives 7, but a minus sign isn't. Length is measured in
    // bytes, so the two-byte character passes the length check and fails as a digit. RandomX
    // starts at version 12: "0b" is still false, "0c" is true.
    const Case cases[] = {
        {"", -1, "blockhashing_blob too short", false},
        {"0", -1, "blockhashing_blob too short", false},
        {"07", 7, "", false},
        {"0a00", 10, "", false},
        {"0b", 11, "", false},
        {"0c11", 12, "", true},
        {"0C", 12, "", true},
        {"ff", 255, "", true},
        {"+7", 7, "", false},
        {"zz", -1, parse_error, false},
        {"g0", -1, parse_error, false},
        {"-1", -1, parse_error, false},
        {"++", -1, parse_error, false},
        {"\xc3\xa9", -1, parse_error, false},  // a two-byte character
        {"0\xc3\xa9", -1, parse_error, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blob);
        BlockTemplate t;
        t.blockhashing_blob = c.blob;
        auto v = t.major_version();
        // A hex byte can't be negative, which leaves -1 free to mark the cases that expect an
        // error.
        if (c.version < 0) {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error().message, c.error);
        } else {
            ASSERT_TRUE(v.ok()) << v.error().message;
            EXPECT_EQ(*v, c.version);
        }
        // Checked for failing blobs too: requires_randomx() has no error to return and answers
        // false when the version can't be read.
        EXPECT_EQ(t.requires_randomx(), c.randomx);
    }
}

TEST(NodeRecords, NetworkHashrate) {
    // The difficulty is divided by 60 seconds and then by 1000: 120000 / 60 = 2000 hashes per
    // second, or 2 kH/s.
    EXPECT_DOUBLE_EQ(network_hashrate_khs(120'000), 2.0);
    EXPECT_DOUBLE_EQ(network_hashrate_khs(0), 0.0);
    // The largest 64-bit difficulty must go through as a floating-point value without wrapping.
    EXPECT_DOUBLE_EQ(network_hashrate_khs(~0ull), 18446744073709551615.0 / 60.0 / 1000.0);
}

TEST(HttpStatusText, ReasonPhrases) {
    EXPECT_EQ(http_status_text(401), "401 Unauthorized");
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
    // A code without a known phrase still yields text that starts with the number.
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace zol
