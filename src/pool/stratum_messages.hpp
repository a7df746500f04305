#pragma once
// The Stratum line protocol between the miner and a pool: the job record,
// the requests the miner writes, the classification of incoming lines, the
// reply rules of "login", "submit" and "keepalive", the share test and the
// rendering of JSON values inside error messages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "pow/pow_engine.hpp"
#include "utils/result.hpp"

namespace zol {

// One unit of pool work. Text fields are kept exactly as the pool sent them.
struct StratumJob {
    std::string job_id;
    std::string blob;  // hashing blob in hex; byte 0 is the block major version
    std::string target;
    std::string algorithm = "cryptonight";
    std::uint64_t share_diff = 0;
    std::uint64_t height = 0;
    std::uint64_t network_difficulty = 0;
    std::uint64_t network_hashrate = 0;
    // Key of the RandomX hash, as sent (64 hex digits); empty when absent.
    // Needed by jobs of major version 12 and above, checked when applied.
    std::string seed_hash;
    // Standard dialect: the share bound decoded from `target` (absent: the
    // share difficulty decides), and the pool's name of the job's algorithm
    // ("algo"; empty: the blob's major version decides).
    std::optional<std::uint64_t> share_bound;
    std::string algo;

    bool operator==(const StratumJob&) const = default;
};

// A pool's reply to a request. A JSON null counts as absent.
struct StratumResponse {
    std::optional<std::uint64_t> id;
    std::optional<nlohmann::json> result;
    std::optional<nlohmann::json> error;
};

// An unsolicited message from the pool; only "job" is acted on.
struct StratumNotification {
    std::string method;
    nlohmann::json params;
};

// A "job" notification that cannot be mined, and why.
struct RefusedJob {
    std::string job_id;  // as sent, when there was one
    std::string reason;
};

// What an incoming line is: nothing to act on (empty, undecodable, another
// notification), a reply with an id, a job, or a job that cannot be used.
using ClassifiedLine = std::variant<std::monostate, StratumResponse, StratumJob, RefusedJob>;

// Decodes the params of a "job" notification.
using JobDecoder = Result<StratumJob> (*)(const nlohmann::json& params);

// Trims white space (all Unicode White_Space characters) from both ends of
// `line` and classifies it, decoding jobs with `decode_job`. A job that
// fails to decode is a RefusedJob when `report_refused_jobs`, else nothing.
// Never throws.
ClassifiedLine classify_line(std::string_view line, JobDecoder decode_job,
                             bool report_refused_jobs);

// The line as the zolnet dialect reads it: jobs with `parse_job`, and a job
// that fails it is nothing to act on.
ClassifiedLine classify_line(std::string_view line);

// A count as a pool must send it: a JSON integer without sign, fraction or
// exponent that fits 64 bits (values built in code may also be positive
// signed integers).
std::optional<std::uint64_t> json_count(const nlohmann::json& value);

// Decodes a job object. Failure texts, first failing check wins:
// "Missing job_id", "Missing blob", "Missing target", "Missing share_diff",
// "Missing height". Counts must be JSON integers without sign, fraction or
// exponent that fit 64 bits (as parsed from text: unsigned numbers; values
// built in code may also be positive signed integers).
Result<StratumJob> parse_job(const nlohmann::json& value);

// The request line (without its line feed): compact JSON with the members
// id, method and params in that order. Fails only for strings that are not
// valid UTF-8, with the JSON writer's message.
Result<std::string> encode_request(std::uint64_t id, std::string_view method,
                                   const nlohmann::json::array_t& params);

// Debug form of a JSON value for error messages, e.g.
// Object {"code": Number(-1), "message": String("Low difficulty")}.
std::string render_value(const nlohmann::json& value);

// Reply rules. `login_job_from_reply` returns the first job or one of
// "Login failed: {error}", "Invalid login response", "Login response missing
// job data" and the `parse_job` texts; `check_submit_reply` fails with
// "Share rejected: {error}"; `check_keepalive_reply` with "Keepalive failed".
Result<StratumJob> login_job_from_reply(const StratumResponse& reply);
Result<void> check_submit_reply(const StratumResponse& reply);
Result<void> check_keepalive_reply(const StratumResponse& reply);

// The submitted form of a nonce: eight lowercase hex digits of its value,
// most significant first (42 -> "0000002a").
std::string nonce_to_hex(std::uint32_t nonce);

// The share test: the hash, read as a 256-bit little-endian number, times
// `share_diff` stays below 2^256. With 0 or 1 every hash is a share.
bool meets_share_difficulty(const Hash& hash, std::uint64_t share_diff);

// (2^64 - 1) / w3, w3 being bytes 24-31 of the hash little-endian; 2^64 - 1
// when w3 is 0.
std::uint64_t achieved_difficulty(const Hash& hash);

}  // namespace zol
