/*
 * Builds compact JSON-RPC request text and turns reply bodies into typed records or errors. A
 * reply passes through parse_reply, then an ObjectReader over the envelope, then the reader
 * function that decode_reply was given for the method's result. Failures on that path travel as
 * exceptions, and decode_reply turns them into a Result, so the readers can assume that a value
 * they got back has the right type. The functions share no mutable state. http_status_text stands
 * apart and just words an HTTP status.
 */
#include "rpc/rpc_codec.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zol {

namespace {

using json = nlohmann::json;

// Thrown inside the decoder for a reply that breaks the decoding rules; turned
// into an Error at the boundary.
struct DecodeFailure {
    // Holds the text without kDecodeErrorPrefix, which decode_reply puts in front.
    std::string message;
};

// Adds no escaping. In the repeated-key message the key is the node's own text, so control
// characters in it reach the Error unchanged.
std::string quote_key(std::string_view key) {
    std::string out = "`";
    out += key;
    out += '`';
    return out;
}

// Strings as JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string json_string(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parses `body` and rejects repeated keys in the objects the reply decoder
// reads: the envelope and the objects directly under its "result" and "error"
// keys. Values of unknown keys are skipped unread, as their content does not
// matter.
json parse_reply(std::string_view body) {
    // State of one object or array that is still open. last_key tells under which key a nested
    // container starts; keys is filled only when checked is set.
    struct Container {
        bool is_object;
        bool checked;
        std::string last_key;
        std::unordered_set<std::string> keys;
    };
    // Innermost container last. A size of 1 means the parser is directly inside the outermost
    // value.
    std::vector<Container> stack;

    // Repeats have to be caught during parsing, because the finished json object keeps one value
    // per key and no longer shows them. Example: in {"result":{"a":1,"a":2}} the inner object
    // starts at stack size 1 under "result", so it is checked and the second "a" throws. An object
    // nested one level deeper starts at size 2 and may repeat keys.
    auto callback = [&](int, json::parse_event_t event, json& parsed) -> bool {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start: {
                bool is_object = event == json::parse_event_t::object_start;
                bool checked = false;
                if (is_object) {
                    if (stack.empty()) {
                        checked = true;
                    } else if (stack.size() == 1 && stack.back().is_object) {
                        // The key event comes before the start event of its value, so last_key
                        // already names the container being opened.
                        const auto& key = stack.back().last_key;
                        checked = key == "result" || key == "error";
                    }
                }
                stack.push_back(Container{is_object, checked, {}, {}});
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!stack.empty())
                    stack.pop_back();
                break;
            case json::parse_event_t::key: {
                if (stack.empty())
                    break;
                auto& top = stack.back();
                // Recorded for unchecked objects too, though it is read only while the outermost
                // object is the sole open container.
                top.last_key = parsed.get<std::string>();
                if (top.checked && !top.keys.insert(top.last_key).second) {
                    throw DecodeFailure{"duplicate field " + quote_key(top.last_key)};
                }
                break;
            }
            case json::parse_event_t::value:
                break;
        }
        // True keeps the value; false would drop it from the parsed result.
        return true;
    };
    // Malformed, empty or trailing text throws json::parse_error, which decode_reply catches.
    return json::parse(body.begin(), body.end(), callback, /*allow_exceptions=*/true);
}

// Words a value's type for error messages. The integer names follow nlohmann's parser: a token
// with a minus sign becomes number_integer, one without becomes number_unsigned, and an integer
// too large for 64 bits, such as 18446744073709551616, ends up as number_float.
const char* kind_of(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        case json::value_t::number_unsigned:
            return "integer";
        case json::value_t::number_integer:
            return "negative integer";
        case json::value_t::number_float:
            return "number with a fraction or an exponent, or out of the integer range";
        default:
            return "unsupported value";
    }
}

// Being noreturn lets the readers continue after the check as if the type were right, and lets i32
// end without a return statement.
[[noreturn]] void wrong_type(std::string_view key, const char* expected, const json& found) {
    throw DecodeFailure{"invalid type for " + quote_key(key) + ": expected " + expected +
                        ", found " + kind_of(found)};
}

// Reads the fields of one JSON object by key; unknown keys are left alone.
class ObjectReader {
  public:
    // Keeps a reference, so the JSON value must outlive the reader. The text in what carries its
    // own article: "a NodeInfo" given an array yields "invalid type: expected a NodeInfo object,
    // found array".
    ObjectReader(const json& object, std::string_view what) : object_(object) {
        if (!object.is_object()) {
            throw DecodeFailure{"invalid type: expected " + std::string(what) + " object, found " +
                                kind_of(object)};
        }
    }

    // Null means that the key is absent. A key holding JSON null gives a non-null pointer, which
    // is why decode_reply also tests is_null. The pointer refers into the object being read.
    const json* find(std::string_view key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    // JSON null counts as present here, so the typed readers report it as a wrong type, not as a
    // missing field.
    const json& require(std::string_view key) const {
        const json* value = find(key);
        if (value == nullptr)
            throw DecodeFailure{"missing field " + quote_key(key)};
        return *value;
    }

    std::uint64_t u64(std::string_view key) const {
        const json& value = require(key);
        // nlohmann types a number by its token: only digits without sign,
        // fraction or exponent that fit in 64 bits become number_unsigned.
        if (!value.is_number_unsigned())
            wrong_type(key, "an unsigned 64-bit integer", value);
        return value.get<std::uint64_t>();
    }

    bool boolean(std::string_view key) const {
        const json& value = require(key);
        if (!value.is_boolean())
            wrong_type(key, "a boolean", value);
        return value.get<bool>();
    }

    std::string text(std::string_view key) const {
        const json& value = require(key);
        return text_value(key, value);
    }

    // Only an absent key gives the empty string; null or another type is still an error.
    std::string optional_text(std::string_view key) const {
        const json* value = find(key);
        return value == nullptr ? std::string() : text_value(key, *value);
    }

    std::int32_t i32(std::string_view key) const {
        const json& value = require(key);
        // Must come first, since is_number_integer is also true for unsigned values. The value
        // 2147483648 enters this branch, fails the bound and falls through to wrong_type.
        if (value.is_number_unsigned()) {
            auto v = value.get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
                return static_cast<std::int32_t>(v);
            }
        } else if (value.is_number_integer()) {
            auto v = value.get<std::int64_t>();
            // Checking the lower bound is enough, because parsed values in this branch had a minus
            // sign. A code of -32601 passes; -2147483649 does not.
            if (v >= std::numeric_limits<std::int32_t>::min())
                return static_cast<std::int32_t>(v);
        }
        wrong_type(key, "a signed 32-bit integer", value);
    }

  private:
    static std::string text_value(std::string_view key, const json& value) {
        if (!value.is_string())
            wrong_type(key, "a string", value);
        return value.get<std::string>();
    }

    const json& object_;
};

// All fields are required, and the first one that fails in reading order is the one named in the
// error.
NodeInfo read_node_info(const json& value) {
    ObjectReader r(value, "a NodeInfo");
    NodeInfo info;
    info.height = r.u64("height");
    info.difficulty = r.u64("difficulty");
    info.target = r.u64("target");
    info.tx_pool_size = r.u64("tx_pool_size");
    info.alt_blocks_count = r.u64("alt_blocks_count");
    info.outgoing_connections_count = r.u64("outgoing_connections_count");
    info.incoming_connections_count = r.u64("incoming_connections_count");
    info.white_peerlist_size = r.u64("white_peerlist_size");
    info.synchronized = r.boolean("synchronized");
    info.status = r.text("status");
    return info;
}

// Only prev_hash may be absent, which leaves it empty. The blobs and hashes are checked to be
// strings here, not to be valid hex.
BlockTemplate read_block_template(const json& value) {
    ObjectReader r(value, "a BlockTemplate");
    BlockTemplate t;
    t.difficulty = r.u64("difficulty");
    t.height = r.u64("height");
    t.blocktemplate_blob = r.text("blocktemplate_blob");
    t.blockhashing_blob = r.text("blockhashing_blob");
    t.expected_reward = r.u64("expected_reward");
    t.seed_height = r.u64("seed_height");
    t.seed_hash = r.text("seed_hash");
    t.prev_hash = r.optional_text("prev_hash");
    return t;
}

// Accepts any status string; block_submission_task compares it with "OK".
SubmitBlockResponse read_submit_response(const json& value) {
    ObjectReader r(value, "a SubmitBlockResponse");
    return SubmitBlockResponse{r.text("status")};
}

// Takes a result of any type. Objects come out with sorted keys, as nlohmann's default json stores
// them in a std::map: {"b":1,"a":2} becomes {"a":2,"b":1}.
std::string read_raw(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Decodes the envelope with its result read by `read_result`, then applies the
// error-before-result checks.
template <class T, class ReadResult>
Result<T> decode_reply(std::string_view body, ReadResult read_result) {
    // Both parts are decoded before either is judged, so a malformed result gives a decoding error
    // even when the reply also holds a valid error object.
    std::optional<T> result;
    std::optional<std::pair<std::int32_t, std::string>> rpc_error;
    try {
        json reply = parse_reply(body);
        ObjectReader envelope(reply, "an RpcResponse");
        envelope.text("jsonrpc");  // must be a string; its value is not checked
        envelope.text("id");       // must be a string; not compared with the request
        // An explicit null is treated like an absent error, so a reply with "error":null and a
        // result succeeds.
        if (const json* error = envelope.find("error"); error != nullptr && !error->is_null()) {
            ObjectReader e(*error, "an RpcError");
            std::int32_t code = e.i32("code");
            rpc_error.emplace(code, e.text("message"));
        }
        if (const json* value = envelope.find("result"); value != nullptr && !value->is_null()) {
            result.emplace(read_result(*value));
        }
    } catch (const DecodeFailure& failure) {
        return make_error(std::string(kDecodeErrorPrefix) + failure.message);
    } catch (const json::exception& e) {
        return make_error(std::string(kDecodeErrorPrefix) + e.what());
    }
    // The node's error wins over a result in the same reply. Code -1 with message "busy" gives
    // "RPC error -1: busy".
    if (rpc_error) {
        return make_error("RPC error " + std::to_string(rpc_error->first) + ": " +
                          rpc_error->second);
    }
    if (!result)
        return make_error("No result in RPC response");
    return std::move(*result);
}

}  // namespace

// The id is sent as a JSON string, matching the decoder, which insists on a string id. Id 1 with
// get_info gives {"jsonrpc":"2.0","id":"1","method":"get_info","params":{}}.
std::string encode_rpc_request(std::string_view id, std::string_view method,
                               std::string_view params_json) {
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out += json_string(id);
    out += R"(,"method":)";
    out += json_string(method);
    out += R"(,"params":)";
    out += params_json;
    out += '}';
    return out;
}

std::string get_info_params() {
    return "{}";
}

std::string get_block_template_params(std::string_view wallet) {
    std::string out = R"({"wallet_address":)";
    out += json_string(wallet);
    out += R"(,"reserve_size":60})";
    return out;
}

// The blob is quoted and escaped but not checked to be hex.
std::string submit_block_params(std::string_view block_blob_hex) {
    std::string out = "[";
    out += json_string(block_blob_hex);
    out += ']';
    return out;
}

// This and the three decoders below differ just in the reader they hand to decode_reply, so
// envelope rules belong there.
Result<std::string> decode_rpc_reply_raw(std::string_view body) {
    return decode_reply<std::string>(body, read_raw);
}

Result<NodeInfo> decode_get_info_reply(std::string_view body) {
    return decode_reply<NodeInfo>(body, read_node_info);
}

Result<BlockTemplate> decode_get_block_template_reply(std::string_view body) {
    return decode_reply<BlockTemplate>(body, read_block_template);
}

Result<SubmitBlockResponse> decode_submit_block_reply(std::string_view body) {
    return decode_reply<SubmitBlockResponse>(body, read_submit_response);
}

std::string http_status_text(long status) {
    static constexpr std::pair<int, const char*> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    const char* reason = "<unknown status code>";
    for (const auto& [code, text] : kReasons) {
        if (code == status)
            reason = text;
    }
    // Large enough for any 64-bit long: at most 20 characters with the sign, then the space and
    // the terminator.
    char buf[32];
    // Pads to three digits, so 7 becomes "007 <unknown status code>".
    std::snprintf(buf, sizeof buf, "%03ld ", status);
    return buf + std::string(reason);
}

}  // namespace zol
