/*
 * Turns lines from a pool into typed values and writes the request lines that go back. For input,
 * classify_line trims and parses the line, looks first for a reply with an id and then for a "job"
 * notification, whose params go to the given decoder. The reply checks take the resulting
 * StratumResponse and use render_value where the pool's error belongs in the message. Expected
 * failures travel as std::monostate, RefusedJob or an error Result, not as exceptions.
 */
#include "pool/stratum_messages.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mining/difficulty.hpp"
#include "utils/quote.hpp"
#include "utils/utf8.hpp"

namespace zol {
namespace {

using nlohmann::json;

// Only characters with the Unicode White_Space property count, so the zero width space U+200B,
// just past the 0x2000 to 0x200A range, is not trimmed.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Trims whole characters from the front, then from the back. Bytes that do not decode as UTF-8
// stop the trimming and stay in the text. The result is a view into `text`, not a copy.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto decoded = utf8::decode(text, begin);
        if (!decoded || !is_white_space(decoded->code_point)) {
            break;
        }
        begin += decoded->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = end - 1;
        // A UTF-8 character has at most four bytes, which bounds the step back. For a trailing
        // U+3000 (E3 80 80), start moves from end - 1 to end - 3 and stops at E3, which is no
        // continuation byte.
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto decoded = utf8::decode(text, start);
        // The character must end exactly at `end`. With "x", a space and a stray 0x80, the step
        // back lands on the space, which decodes to one byte and leaves 0x80 uncovered, so
        // trimming stops.
        if (!decoded || start + decoded->length != end || !is_white_space(decoded->code_point)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

// A count as the pool must send it: a JSON integer without sign, fraction or
// exponent. The parser keeps numbers written with a minus sign (even -0) as
// signed and those with fraction or exponent or above 2^64-1 as floating
// point, so from parsed text only unsigned numbers qualify.
}  // namespace

std::optional<std::uint64_t> json_count(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // The test is > 0 so that a parsed "-0", held as signed zero, is refused. A plain 0 in JSON
    // text is unsigned and was already accepted above.
    if (value.is_number_integer() && value.get<std::int64_t>() > 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

namespace {

const auto& as_count = json_count;

// Finding a key in a value that is not an object yields end(), hence null. A member that holds
// JSON null is still found.
const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Top-level member names in the order they appear, duplicates included
// (the JSON value itself keeps only the last of duplicates).
struct ParsedLine {
    json value;
    std::vector<std::string> keys;
};

// Parses once and records the keys on the way, because duplicates can no longer be seen in the
// finished value. Malformed text gives nullopt instead of an exception.
std::optional<ParsedLine> parse_line(std::string_view text) {
    ParsedLine parsed;
    json::parser_callback_t record_keys = [&parsed](int depth, json::parse_event_t event,
                                                    json& value) {
        // Keys of the outermost object are reported at depth 1. For {"id":1,"result":{"id":"s"}}
        // only "id" and "result" are recorded, so the nested "id" does not look like a duplicate.
        if (event == json::parse_event_t::key && depth == 1) {
            parsed.keys.push_back(value.get<std::string>());
        }
        return true;
    };
    parsed.value = json::parse(text.begin(), text.end(), record_keys, /*allow_exceptions=*/false);
    if (parsed.value.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

// Names outside the list may repeat freely. With {"id":1,"id":2} the count for "id" reaches 2 and
// the line is refused, rather than the last value silently winning.
bool at_most_once(const std::vector<std::string>& keys, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::size_t count = 0;
        for (const auto& key : keys) {
            count += key == name;
        }
        if (count > 1) {
            return false;
        }
    }
    return true;
}

// Takes the line by mutable reference because result and error are moved out of it. The caller may
// still read "method" and "params" afterwards, as these are not touched.
std::optional<StratumResponse> decode_response(ParsedLine& line) {
    if (!line.value.is_object() || !at_most_once(line.keys, {"id", "result", "error"})) {
        return std::nullopt;
    }
    StratumResponse response;
    // A missing or null id gives a response without an id; an id that is not a count, such as "7"
    // or -1, gives no response. Either way classify_line goes on to try the line as a
    // notification.
    if (const json* id = member(line.value, "id"); id != nullptr && !id->is_null()) {
        const auto number = as_count(*id);
        if (!number) {
            return std::nullopt;
        }
        response.id = number;
    }
    if (auto it = line.value.find("result"); it != line.value.end() && !it->is_null()) {
        response.result = std::move(*it);
    }
    if (auto it = line.value.find("error"); it != line.value.end() && !it->is_null()) {
        response.error = std::move(*it);
    }
    return response;
}

void render_string(std::string_view text, std::string& out) {
    out += quote_escaped(text);
}

void render_float(double value, std::string& out) {
    // Fixed notation has no exponent, so small values get long: 5e-324 takes 326 characters. The
    // buffer holds the shortest exact form of any finite double.
    std::array<char, 512> buffer;
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::fixed);
    std::string_view text(buffer.data(), ec == std::errc{} ? end - buffer.data() : 0);
    out += text;
    // A whole number is written without a point; ".0" keeps it apart from an integer, so 1e3
    // renders as Number(1000.0) and 1000 as Number(1000).
    if (text.find('.') == std::string_view::npos) {
        out += ".0";
    }
}

// Values nested deeper than this are shown as an ellipsis, so that a hostile
// pool cannot exhaust the stack with a deeply nested error value.
constexpr int kMaxRenderDepth = 128;

// Appends to `out` and recurses once per nesting level, with render_value starting at depth 0.
// Each container passes depth + 1 to its elements, which is what the depth limit relies on.
void render(const json& value, std::string& out, int depth) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            out += "Null";
            return;
        case json::value_t::boolean:
            out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
            return;
        // Signed and unsigned numbers are read through their own types, since counts above 2^63 -
        // 1 do not fit int64_t.
        case json::value_t::number_integer:
            out += fmt::format("Number({})", value.get<std::int64_t>());
            return;
        case json::value_t::number_unsigned:
            out += fmt::format("Number({})", value.get<std::uint64_t>());
            return;
        case json::value_t::number_float:
            out += "Number(";
            render_float(value.get<double>(), out);
            out += ')';
            return;
        case json::value_t::string:
            out += "String(";
            render_string(value.get_ref<const std::string&>(), out);
            out += ')';
            return;
        case json::value_t::array:
        case json::value_t::binary: {
            out += "Array [";
            // Only containers with content are cut: at depth 128 a filled array becomes "Array
            // [...]", while an empty one still shows as "Array []" and scalars print in full.
            if (depth >= kMaxRenderDepth && !value.empty()) {
                out += "...]";
                return;
            }
            // JSON text has no binary type, so this branch serves only values built in code. The
            // bytes are printed like an array of numbers.
            if (value.is_binary()) {
                const auto& bytes = value.get_binary();
                for (std::size_t i = 0; i < bytes.size(); ++i) {
                    out += fmt::format("{}Number({})", i == 0 ? "" : ", ", bytes[i]);
                }
            } else {
                bool first = true;
                for (const auto& element : value) {
                    out += first ? "" : ", ";
                    first = false;
                    render(element, out, depth + 1);
                }
            }
            out += ']';
            return;
        }
        case json::value_t::object: {
            out += "Object {";
            if (depth >= kMaxRenderDepth && !value.empty()) {
                out += "...}";
                return;
            }
            // Members are held sorted by key, in byte order.
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                out += first ? "" : ", ";
                first = false;
                render_string(key, out);
                out += ": ";
                render(element, out, depth + 1);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

ClassifiedLine classify_line(std::string_view line) {
    return classify_line(line, &parse_job, false);
}

// The reply test comes first, so a line with a valid id is a reply even if it also has a "method".
// Blank lines, broken JSON and notifications other than "job" all end as std::monostate.
ClassifiedLine classify_line(std::string_view line, JobDecoder decode_job,
                             bool report_refused_jobs) {
    const std::string_view text = trim(line);
    if (text.empty()) {
        return std::monostate{};
    }
    auto parsed = parse_line(text);
    if (!parsed) {
        return std::monostate{};
    }
    // The id is required because a notification also decodes as a response, only with an empty id.
    // Without this test every job would be taken for a reply.
    if (auto response = decode_response(*parsed); response && response->id) {
        return std::move(*response);
    }
    // Not a reply: a notification needs a string "method" and a "params".
    const json& value = parsed->value;
    if (!value.is_object() || !at_most_once(parsed->keys, {"method", "params"})) {
        return std::monostate{};
    }
    const json* method = member(value, "method");
    const json* params = member(value, "params");
    // is_string must be checked before get_ref, which throws on any other type. A null "params"
    // counts as present and is left to the decoder to refuse.
    if (method == nullptr || !method->is_string() || params == nullptr ||
        method->get_ref<const std::string&>() != "job") {
        return std::monostate{};
    }
    auto job = decode_job(*params);
    if (!job) {
        if (!report_refused_jobs) {
            return std::monostate{};
        }
        // The decoder may have failed on params of any shape, so the id is looked up afresh and
        // left empty unless it is a string. With parse_standard_job, {"job_id":"7"} gives the id
        // "7" and the reason "Missing blob".
        const json* id = params->is_object() ? member(*params, "job_id") : nullptr;
        return RefusedJob{id != nullptr && id->is_string() ? id->get<std::string>() : "",
                          job.error().message};
    }
    return std::move(job).value();
}

Result<StratumJob> parse_job(const json& value) {
    // Gives null for a missing member and for one that is not a string, so both lead to the same
    // "Missing ..." text. The pointers refer into `value`, and the job below copies from them.
    const auto text = [&](const char* key) -> const std::string* {
        const json* found = member(value, key);
        return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>()
                                                      : nullptr;
    };
    const auto count = [&](const char* key) -> std::optional<std::uint64_t> {
        const json* found = member(value, key);
        return found != nullptr ? as_count(*found) : std::nullopt;
    };
    if (!value.is_object() || text("job_id") == nullptr) {
        return make_error("Missing job_id", ErrorKind::Protocol);
    }
    StratumJob job;
    job.job_id = *text("job_id");
    if (text("blob") == nullptr) {
        return make_error("Missing blob", ErrorKind::Protocol);
    }
    job.blob = *text("blob");
    if (text("target") == nullptr) {
        return make_error("Missing target", ErrorKind::Protocol);
    }
    job.target = *text("target");
    // Required here, since share_bound stays unset and this difficulty decides what is a share. A
    // number sent as a string, "1000", counts as missing; 0 is accepted.
    const auto share_diff = count("share_diff");
    if (!share_diff) {
        return make_error("Missing share_diff", ErrorKind::Protocol);
    }
    job.share_diff = *share_diff;
    // The height is mandatory in this dialect, while parse_standard_job lets it default to 0.
    const auto height = count("height");
    if (!height) {
        return make_error("Missing height", ErrorKind::Protocol);
    }
    job.height = *height;
    // Without this member the job keeps the default "cryptonight".
    if (const std::string* algorithm = text("algorithm")) {
        job.algorithm = *algorithm;
    }
    // Neither network figure is needed to mine, so a missing or malformed one becomes 0 instead of
    // failing the job.
    job.network_difficulty = count("network_difficulty").value_or(0);
    job.network_hashrate = count("network_hashrate").value_or(0);
    if (const std::string* seed_hash = text("seed_hash")) {
        job.seed_hash = *seed_hash;
    }
    return job;
}

Result<std::string> encode_request(std::uint64_t id, std::string_view method,
                                   const json::array_t& params) {
    std::string line;
    line.reserve(128);
    // dump() throws on invalid UTF-8; the half-written line is then dropped and only the error
    // returned. Id 3, "submit" and two strings give {"id":3,"method":"submit","params":["a","b"]}.
    try {
        line += "{\"id\":";
        line += std::to_string(id);
        line += ",\"method\":";
        line += json(method).dump();
        line += ",\"params\":";
        line += json(params).dump();
        line += '}';
    } catch (const json::exception& error) {
        return make_error(error.what());
    }
    return line;
}

std::string render_value(const json& value) {
    std::string out;
    render(value, out, 0);
    return out;
}

Result<StratumJob> login_job_from_reply(const StratumResponse& reply) {
    // A result wins over an error: the error is read only when there is no result. A reply with
    // neither is "Invalid login response".
    if (!reply.result) {
        if (reply.error) {
            return make_error("Login failed: " + render_value(*reply.error), ErrorKind::Refused);
        }
        return make_error("Invalid login response", ErrorKind::Protocol);
    }
    // A result that is no object, such as true, is reported as missing job data. A null job passes
    // this test and fails in parse_job with "Missing job_id".
    const json* job = reply.result->is_object() ? member(*reply.result, "job") : nullptr;
    if (job == nullptr) {
        return make_error("Login response missing job data", ErrorKind::Protocol);
    }
    return parse_job(*job);
}

// Only an error rejects the share; the result is not looked at. StandardCodec has its own,
// stricter check.
Result<void> check_submit_reply(const StratumResponse& reply) {
    if (reply.error) {
        return make_error("Share rejected: " + render_value(*reply.error), ErrorKind::Protocol);
    }
    return {};
}

// Used by both codecs. The pool's error value is left out of the message.
Result<void> check_keepalive_reply(const StratumResponse& reply) {
    if (reply.error) {
        return make_error("Keepalive failed", ErrorKind::Protocol);
    }
    return {};
}

std::string nonce_to_hex(std::uint32_t nonce) {
    return fmt::format("{:08x}", nonce);
}

bool meets_share_difficulty(const Hash& hash, std::uint64_t share_diff) {
    return hash_meets_difficulty(hash, share_diff);
}

std::uint64_t achieved_difficulty(const Hash& hash) {
    std::uint64_t w3 = 0;
    // Runs from byte 31 down so that byte 31 ends up most significant. If byte 28 is 1 and the
    // other bytes of 24 to 31 are 0, w3 is 2^32 and the result 4294967295.
    for (int i = 31; i >= 24; --i) {
        w3 = (w3 << 8) | hash[i];
    }
    // The zero case avoids a division by zero. As only the top 64 bits of the hash are used, the
    // result is an estimate and plays no part in meets_share_difficulty.
    return w3 == 0 ? std::numeric_limits<std::uint64_t>::max()
                   : std::numeric_limits<std::uint64_t>::max() / w3;
}

}  // namespace zol
