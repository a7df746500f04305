#pragma once
// A Stratum dialect as the pool client uses it: the request lines it writes
// and how it reads the pool's lines and replies. The client, the share sink
// and the statistics are the same for every dialect; only the codec differs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pool/pool_dialect.hpp"
#include "pool/stratum_messages.hpp"
#include "utils/result.hpp"

namespace zol {

struct LoginParams {
    std::string wallet;  // the address part
    std::string worker_id;
    std::string password;
};

struct ShareParams {
    std::string_view session_id;  // from the login; standard dialect only
    std::string_view worker_id;
    std::string_view job_id;
    std::uint32_t nonce = 0;
    std::string_view hash_hex;
};

// What a successful login gives.
struct PoolLogin {
    StratumJob job;
    std::string session_id;  // empty in the zolnet dialect
    bool nicehash = false;   // the pool announced the NiceHash extension
};

// Names of the algorithms this build mines, as the standard dialect names them.
const std::vector<std::string>& mined_algorithm_names();

// The agent text of the standard login: "zol-miner/<version>".
std::string agent_text();

class StratumCodec {
  public:
    virtual ~StratumCodec() = default;
    virtual PoolDialect dialect() const = 0;

    // Request lines, without their line feed. Fail only for text that is not
    // valid UTF-8, with the JSON writer's message.
    virtual Result<std::string> login_request(std::uint64_t id, const LoginParams& login) const = 0;
    virtual Result<std::string> submit_request(std::uint64_t id,
                                               const ShareParams& share) const = 0;
    virtual Result<std::string> keepalive_request(std::uint64_t id,
                                                  std::string_view session_id) const = 0;

    // Replies to outcomes: "Login failed: ...", "Share rejected: ...",
    // "Keepalive failed"; every failure of kind Protocol.
    virtual Result<PoolLogin> login_reply(const StratumResponse& reply) const = 0;
    virtual Result<void> submit_reply(const StratumResponse& reply) const = 0;
    virtual Result<void> keepalive_reply(const StratumResponse& reply) const = 0;

    virtual ClassifiedLine classify(std::string_view line) const = 0;
};

const StratumCodec& codec_for(PoolDialect dialect);

// Standard dialect: a job object ("job_id", "blob", "target" required;
// "height", "seed_hash", "algo" optional). Failure texts: "Missing job_id",
// "Missing blob", "Missing target", the target's own message, "Bad height".
Result<StratumJob> parse_standard_job(const nlohmann::json& params);

// The nonce as the standard dialect submits it: blob bytes 39-42 as eight
// lowercase hex digits, in blob order (42 -> "2a000000").
std::string nonce_to_blob_hex(std::uint32_t nonce);

// Whether a zolnet login reply shows a pool of the standard dialect: an
// error object, or a result with a session id and a job with a "target" but
// no "share_diff".
bool suggests_standard_dialect(const StratumResponse& login_reply);

}  // namespace zol
