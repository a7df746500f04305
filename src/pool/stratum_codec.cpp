/*
 * Writes request lines and reads replies for two Stratum dialects behind the one StratumCodec
 * interface. ZolnetCodec sends positional array params and leans on the shared functions of
 * stratum_messages, while StandardCodec sends JSON-RPC 2.0 lines with named params and applies its
 * own login and submit rules. Both pass incoming lines to classify_line, differing in the job
 * decoder and in whether undecodable jobs are reported. The codecs hold no state, so the caller
 * keeps the session id of a login and hands it back for later requests.
 */
#include "pool/stratum_codec.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/miner_config.hpp"
#include "pool/share_target.hpp"
#include "utils/peer_text.hpp"

namespace zol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Null means either "not an object" or "no such key", so lookups can be chained on unchecked
// replies. A member holding JSON null still gives a non-null pointer; callers that treat it as
// absent test is_null themselves. The pointer refers into `object` and must not outlive it.
const json* member(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as missing: "job_id": 7 ends as "Missing job_id". An empty
// string counts as present.
const std::string* text_member(const json& object, const char* key) {
    const json* found = member(object, key);
    return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The peer's words of an error value: the "message" of an error object,
// escaped; any other value in its rendered form.
std::string error_text(const json& error) {
    if (const std::string* message = text_member(error, "message"))
        return escape_control(*message);
    return render_value(error);
}

class ZolnetCodec final : public StratumCodec {
  public:
    PoolDialect dialect() const override { return PoolDialect::Zolnet; }

    Result<std::string> login_request(std::uint64_t id, const LoginParams& login) const override {
        // The only param is "wallet.worker"; the password is not sent in this dialect.
        return encode_request(id, "login", {login.wallet + "." + login.worker_id});
    }
    Result<std::string> submit_request(std::uint64_t id, const ShareParams& share) const override {
        // The params are positional, so their order is part of the protocol. The session id is
        // left out, and the nonce goes most significant digit first, unlike in StandardCodec.
        return encode_request(id, "submit",
                              {std::string(share.worker_id), std::string(share.job_id),
                               nonce_to_hex(share.nonce), std::string(share.hash_hex)});
    }
    Result<std::string> keepalive_request(std::uint64_t id, std::string_view) const override {
        return encode_request(id, "keepalive", {});
    }

    Result<PoolLogin> login_reply(const StratumResponse& reply) const override {
        auto job = login_job_from_reply(reply);
        if (!job)
            return job.take_error();
        // No session id is read here, which is why submit and keepalive above manage without one.
        return PoolLogin{std::move(job).value(), "", false};
    }
    Result<void> submit_reply(const StratumResponse& reply) const override {
        return check_submit_reply(reply);
    }
    Result<void> keepalive_reply(const StratumResponse& reply) const override {
        return check_keepalive_reply(reply);
    }
    ClassifiedLine classify(std::string_view line) const override { return classify_line(line); }
};

// dump() throws on text that is not valid UTF-8; the catch turns that into an error result, so
// callers see no JSON exception.
Result<std::string> standard_request(std::uint64_t id, std::string_view method,
                                     const ordered_json& params) {
    try {
        // Doubled braces are fmt's escape for single ones. Id 1, "keepalived" and session "s" give
        // {"id":1,"jsonrpc":"2.0","method":"keepalived","params":{"id":"s"}}.
        return fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":{},"params":{}}})", id,
                           json(method).dump(), params.dump());
    } catch (const json::exception& error) {
        return make_error(error.what());
    }
}

class StandardCodec final : public StratumCodec {
  public:
    PoolDialect dialect() const override { return PoolDialect::Cryptonote; }

    Result<std::string> login_request(std::uint64_t id, const LoginParams& login) const override {
        // ordered_json keeps insertion order, so the order of these assignments is the order on
        // the wire.
        ordered_json params;
        params["login"] = login.wallet + "." + login.worker_id;
        params["pass"] = login.password;
        params["agent"] = agent_text();
        params["rigid"] = login.worker_id;
        params["algo"] = mined_algorithm_names();
        return standard_request(id, "login", params);
    }
    Result<std::string> submit_request(std::uint64_t id, const ShareParams& share) const override {
        ordered_json params;
        params["id"] = share.session_id;
        params["job_id"] = share.job_id;
        params["nonce"] = nonce_to_blob_hex(share.nonce);
        params["result"] = share.hash_hex;
        return standard_request(id, "submit", params);
    }
    Result<std::string> keepalive_request(std::uint64_t id,
                                          std::string_view session_id) const override {
        ordered_json params;
        params["id"] = session_id;
        return standard_request(id, "keepalived", params);
    }

    Result<PoolLogin> login_reply(const StratumResponse& reply) const override {
        // An error wins even when a result is also present, the reverse of login_job_from_reply.
        // Refused marks the pool's own answer; the malformed replies below are Protocol.
        if (reply.error)
            return make_error("Login failed: " + error_text(*reply.error), ErrorKind::Refused);
        if (!reply.result || !reply.result->is_object())
            return make_error("Invalid login response", ErrorKind::Protocol);
        const json& result = *reply.result;
        const std::string* session = text_member(result, "id");
        // Submits and keepalives must quote this id, so an empty one fails the login here.
        if (session == nullptr || session->empty())
            return make_error("Login response missing session id", ErrorKind::Protocol);
        const json* job_object = member(result, "job");
        // Without the null test, "job": null would reach the decoder and be reported as a missing
        // job_id.
        if (job_object == nullptr || job_object->is_null())
            return make_error("Login response missing job data", ErrorKind::Protocol);
        auto job = parse_standard_job(*job_object);
        if (!job)
            return job.take_error();
        PoolLogin login{std::move(job).value(), *session, false};
        if (const json* extensions = member(result, "extensions");
            extensions != nullptr && extensions->is_array()) {
            // Elements that are not strings simply compare unequal, so a mixed array is no error.
            login.nicehash = std::any_of(extensions->begin(), extensions->end(),
                                         [](const json& e) { return e == "nicehash"; });
        }
        return login;
    }

    Result<void> submit_reply(const StratumResponse& reply) const override {
        if (reply.error)
            return make_error("Share rejected: " + error_text(*reply.error), ErrorKind::Protocol);
        // A reply that says nothing is not an acceptance.
        if (!reply.result)
            return make_error("Share rejected: reply without a result", ErrorKind::Protocol);
        // The status is optional: a result of true, or an object without a string status, is
        // accepted. The comparison is exact, so "ok" is a rejection.
        if (const std::string* status = text_member(*reply.result, "status");
            status != nullptr && *status != "OK") {
            return make_error("Share rejected: status " + escape_control(*status),
                              ErrorKind::Protocol);
        }
        return {};
    }
    Result<void> keepalive_reply(const StratumResponse& reply) const override {
        return check_keepalive_reply(reply);
    }
    ClassifiedLine classify(std::string_view line) const override {
        // Undecodable jobs come back as RefusedJob here, where the zolnet codec drops them.
        return classify_line(line, &parse_standard_job, true);
    }
};

}  // namespace

const std::vector<std::string>& mined_algorithm_names() {
    static const std::vector<std::string> names = {"cn/0", "cn/1", "cn/2", "cn/r", "rx/0"};
    return names;
}

std::string agent_text() {
    return "zol-miner/" + std::string(kVersion);
}

// Every dialect value other than Cryptonote gets the zolnet codec. The references stay valid until
// the program's static objects are destroyed.
const StratumCodec& codec_for(PoolDialect dialect) {
    static const ZolnetCodec zolnet;
    static const StandardCodec standard;
    if (dialect == PoolDialect::Cryptonote)
        return standard;
    return zolnet;
}

Result<StratumJob> parse_standard_job(const json& params) {
    const std::string* job_id = text_member(params, "job_id");
    if (job_id == nullptr)
        return make_error("Missing job_id", ErrorKind::Protocol);
    const std::string* blob = text_member(params, "blob");
    if (blob == nullptr)
        return make_error("Missing blob", ErrorKind::Protocol);
    const std::string* target = text_member(params, "target");
    if (target == nullptr)
        return make_error("Missing target", ErrorKind::Protocol);
    auto bound = decode_share_target(*target);
    if (!bound)
        return bound.take_error();
    StratumJob job;
    job.job_id = *job_id;
    job.blob = *blob;
    job.target = *target;
    // This dialect sends no separate difficulty, so both the bound and share_diff come from the
    // target.
    job.share_bound = *bound;
    job.share_diff = difficulty_of_bound(*bound);
    // An absent or null height stays 0, but one that is present and not a count, such as -1 or
    // "5", fails the job.
    if (const json* height = member(params, "height"); height != nullptr && !height->is_null()) {
        const auto value = json_count(*height);
        if (!value)
            return make_error("Bad height", ErrorKind::Protocol);
        job.height = value.value_or(0);
    }
    // Unlike height, a seed_hash or algo of the wrong type is treated as absent and the field
    // stays empty.
    if (const std::string* seed = text_member(params, "seed_hash"))
        job.seed_hash = *seed;
    if (const std::string* algo = text_member(params, "algo"))
        job.algo = *algo;
    return job;
}

// Least significant byte first: 0x12345678 becomes "78563412", where nonce_to_hex gives
// "12345678".
std::string nonce_to_blob_hex(std::uint32_t nonce) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", nonce & 0xFF, (nonce >> 8) & 0xFF,
                       (nonce >> 16) & 0xFF, nonce >> 24);
}

bool suggests_standard_dialect(const StratumResponse& reply) {
    if (reply.error)
        return true;
    if (!reply.result || text_member(*reply.result, "id") == nullptr)
        return false;
    // A job without share_diff is one that parse_job refuses, so such a reply fails as a zolnet
    // login.
    const json* job = member(*reply.result, "job");
    return job != nullptr && member(*job, "target") != nullptr &&
           member(*job, "share_diff") == nullptr;
}

}  // namespace zol
