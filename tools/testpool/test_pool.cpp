/*
 * Runs a small Stratum server on a loopback socket: one thread accepts, one per connection reads
 * newline-ended JSON, and an optional one pushes jobs on a timer. A line goes from serve() to
 * handle(), which records it, offers it to a test's responder and otherwise answers through
 * reply(), where submits are checked by hashing the job's blob again. Jobs, connections, recorded
 * requests and counts sit in Impl under one mutex; its condition variable wakes both the waiting
 * test calls and the job thread. Stratum lines are written after that mutex is released, under a
 * lock per connection. start() makes the first job, which logins and current_job() rely on, and
 * stop() joins the threads.
 */
#include "testpool/test_pool.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "mining/difficulty.hpp"
#include "pool/pool_stream.hpp"
#include "pool/share_target.hpp"
#include "pool/stratum_codec.hpp"
#include "pool/stratum_messages.hpp"
#include "pow/cryptonight_engine.hpp"
#include "pow/pow_engine.hpp"
#include "pow/randomx_context.hpp"
#include "pow/randomx_engine.hpp"
#include "pow/randomx_hasher.hpp"
#include "utils/hex.hpp"

namespace zol::testpool {
namespace {

using nlohmann::json;

// 1,048,576 bytes. serve() compares it with what remains after complete lines are taken out, so it
// limits one unfinished line, not a burst of finished ones.
constexpr std::size_t kMaxLine = 1 << 20;

// Connection threads may get here together; the static local is initialised once. The registry is
// asked first because spdlog throws when a logger name is registered twice.
spdlog::logger& pool_log() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto existing = spdlog::get("zol_testpool");
        if (existing) {
            return existing;
        }
        auto created = spdlog::stderr_logger_mt("zol_testpool");
        created->set_pattern("%Y-%m-%d [%H:%M:%S] %^%L%$ %v");
        return created;
    }();
    return *logger;
}

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Refusing uppercase gives each nonce one spelling. seen_shares compares nonces as text, so
// "0000000A" and "0000000a" would otherwise pass as two shares.
bool lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A job as it was when made. Both dialect forms are built at once, and a share is later judged by
// these stored values, so changing the pool's difficulty or seed leaves earlier jobs as they were.
struct PoolJob {
    std::string id;
    std::vector<std::uint8_t> blob;
    std::uint64_t share_diff = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> seed;  // the RandomX seed hash sent with it, if any
    json object;                     // as the zolnet dialect sends it
    json standard_object;            // as the standard dialect sends it
};

// Limits each write, and also the TLS handshake in serve(), so a peer that stops reading cannot
// block a pushing thread for good.
constexpr std::chrono::seconds kWriteLimit{10};

// Shared by the pool's list, the serving thread, held replies and any push in progress, so it
// outlives the end of its own serve() call.
struct Connection {
    std::size_t number = 0;
    int fd = -1;  // for shutting down; the stream closes it
    // Null until serve() has set it up, which with TLS means after the handshake; write() does
    // nothing before that.
    std::shared_ptr<PoolStream> stream;
    // Guards `stream` and keeps lines whole when a pushed job and a reply are written at the same
    // moment.
    std::mutex write_mutex;
    std::thread thread;
    bool open = true;                   // guarded by the pool mutex
    std::optional<std::string> worker;  // set by the login, guarded by the pool mutex

    void write(std::string_view bytes) {
        std::lock_guard lock(write_mutex);
        if (stream)
            (void)stream->write_all(bytes, PoolStream::Clock::now() + kWriteLimit, kWriteLimit);
    }
};

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The submitted parts of a share, in either dialect.
struct Submitted {
    std::string login;  // worker id (zolnet) or session id (standard)
    std::string job_id;
    std::string nonce_hex;
    std::string hash_hex;
    // The nonce as a number whose lowest byte belongs at kNonceOffset in the blob, whichever
    // dialect it came from.
    std::uint32_t nonce = 0;
};

}  // namespace

// `mutex` guards the state declared after it down to jobs_on_seed. Methods ending in _locked
// expect it held, apart from the constructor's call, while login_worker(), check_share(), reply()
// and push_job() take it themselves and would deadlock if called with it. The code here does not
// take `mutex`, randomx_mutex or a write_mutex while holding another of them.
struct TestPool::Impl {
    TestPoolOptions options;
    std::unique_ptr<SSL_CTX, ContextFree> tls;  // set when serving TLS
    int listen_fd = -1;
    // The port really bound, read back in start(); it differs from options.port when that is 0.
    std::uint16_t port = 0;
    std::thread accept_thread;
    std::thread job_thread;

    mutable std::mutex mutex;
    // Signalled for a recorded request, a held reply, a new connection and the stop, so every wait
    // on it needs a predicate.
    mutable std::condition_variable changed;
    bool running = false;
    // Closed connections stay listed. That keeps numbers unique and lets stop() join each thread.
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<ReceivedRequest> requests;
    Responder responder;
    bool hold = false;
    std::vector<std::pair<std::shared_ptr<Connection>, std::string>> held;
    // Earlier jobs stay here, so a late share for a replaced job is still checked instead of being
    // called unknown.
    std::map<std::string, PoolJob> jobs;
    std::string current_job_id;
    std::uint64_t next_height = 1000;
    std::uint64_t job_counter = 0;
    std::uint64_t share_diff = 0;
    // Job id and nonce text of shares that passed every check; a refused share is not remembered.
    std::set<std::pair<std::string, std::string>> seen_shares;
    ShareCounts counts;
    std::mt19937_64 random{std::random_device{}()};
    SeedHash seed{};  // the RandomX seed of new jobs
    // Jobs made since the last new seed, compared with options.seed_every.
    std::uint64_t jobs_on_seed = 0;
    // Verifies RandomX shares, light mode, one seed at a time; made at the
    // first RandomX share.
    std::mutex randomx_mutex;
    // Built on first use under randomx_mutex, so a pool that checks just CryptoNight shares does
    // not pay for it.
    std::shared_ptr<RandomXContext> randomx;
    std::unique_ptr<RandomXHasher> randomx_hasher;

    // Keeps the low eight bits of one random draw per byte. The caller holds `mutex`, except in
    // the constructor, where no other thread exists yet.
    void new_seed_locked() {
        for (auto& byte : seed)
            byte = static_cast<std::uint8_t>(random());
        jobs_on_seed = 0;
    }

    // The CryptoNight hash of `blob` with `nonce` for `major_version`.
    static Result<Hash> cryptonight_hash(std::uint8_t major_version,
                                         const std::vector<std::uint8_t>& bytes,
                                         std::uint32_t nonce, std::uint64_t height) {
        auto blob = HashingBlob::from_bytes(bytes);
        if (!blob)
            return blob.take_error();
        return CryptoNightEngine(major_version).hash_blob(*blob, nonce, height);
    }

    // The RandomX hash of `blob` with `nonce` under `seed`.
    Result<Hash> randomx_hash(const std::vector<std::uint8_t>& seed_bytes,
                              const std::vector<std::uint8_t>& blob, std::uint32_t nonce) {
        // Reached when the job was given an empty or undecodable seed hash.
        if (seed_bytes.empty())
            return make_error("RandomX job without a seed hash");
        // Held from setting the seed to reading the hash; otherwise a share on another connection
        // could switch the seed between the two steps.
        std::lock_guard lock(randomx_mutex);
        if (!randomx) {
            auto created = RandomXContext::create(RandomXOptions{});
            if (!created)
                return created.take_error();
            randomx = std::move(created).value();
            randomx_hasher = std::make_unique<RandomXHasher>(randomx);
        }
        // Set for each share, because shares of jobs with different seeds can arrive in any order.
        if (auto seeded = randomx->set_seed(seed_bytes); !seeded)
            return seeded.take_error();
        Hash hash{};
        // A batch of one: it starts at `nonce`, has count 1 and writes into the single `hash`.
        auto hashed =
            randomx_hasher->hash_batch(seed_bytes, blob, nonce, 1, std::span<Hash>(&hash, 1));
        if (!hashed)
            return hashed.take_error();
        if (*hashed != HashOutcome::Hashed)
            return make_error("RandomX seed changed while verifying");
        return hash;
    }

    // Makes the next job and makes it current; the caller holds `mutex`.
    const PoolJob& new_job_locked(const JobSpec& job_spec = {}) {
        PoolJob job;
        job.id = "job-" + std::to_string(++job_counter);
        if (job_spec.blob_hex) {
            // The hex must be valid, since the value is taken without a test. Apart from the
            // NiceHash byte below, the blob is used as given.
            job.blob = from_hex(*job_spec.blob_hex).value();
        } else {
            job.blob.resize(76);
            for (auto& byte : job.blob) {
                byte = static_cast<std::uint8_t>(random());
            }
            // Byte 0 is read back as the major version when the algorithm and the verifier are
            // chosen, so it must not stay random.
            job.blob[0] = options.major_version;
            std::fill_n(job.blob.begin() + kNonceOffset, 4, 0);
        }
        // A blob from the spec may be too short to have a nonce field. The nonce is stored lowest
        // byte first, so offset 3 is its top byte, the one check_share() compares through `nonce
        // >> 24`.
        if (options.nicehash && job.blob.size() >= kMinBlobSize)
            job.blob[kNonceOffset + 3] = options.nicehash_byte;
        job.share_diff = share_diff;
        if (job_spec.height) {
            // A given height moves the automatic ones past it: with next_height at 1000, a job at
            // 2000 makes the next one 2001, while a job at 500 leaves 1000 in place.
            job.height = *job_spec.height;
            next_height = std::max(next_height, job.height + 1);
        } else {
            job.height = next_height++;
        }
        // The compact 32-bit target. Difficulty 1000 gives 4294967, or 0x00418937, which is sent
        // lowest byte first as "37894100". Difficulties 0 and 1 share the widest target, which
        // also avoids a division by zero.
        const std::uint32_t target =
            share_diff > 1 ? static_cast<std::uint32_t>(0xFFFFFFFFull / share_diff) : 0xFFFFFFFFu;
        const std::uint8_t target_bytes[4] = {
            static_cast<std::uint8_t>(target), static_cast<std::uint8_t>(target >> 8),
            static_cast<std::uint8_t>(target >> 16), static_cast<std::uint8_t>(target >> 24)};
        job.object = make_job_object(job.id, to_hex(job.blob), job.share_diff, job.height);
        // Replaces the fixed target that make_job_object() puts in.
        job.object["target"] = to_hex(target_bytes);
        job.standard_object = {{"job_id", job.id},
                               {"blob", to_hex(job.blob)},
                               {"target", to_hex(target_bytes)},
                               {"height", job.height},
                               {"algo", algorithm_of_version(job.blob.empty() ? 0 : job.blob[0])}};
        if (job.blob.size() > 0 && job.blob[0] >= 12) {
            // Tested before counting. With seed_every 2, jobs 1 and 2 use the first seed and raise
            // the count to 2; job 3 then draws a new seed and counts as its first job.
            if (options.seed_every != 0 && jobs_on_seed == options.seed_every)
                new_seed_locked();
            ++jobs_on_seed;
            // A seed hash from the spec applies to this job alone; `seed` stays in place for the
            // following ones, though this job still counts towards the rotation.
            const std::string seed_hex = job_spec.seed_hash.value_or(to_hex(seed));
            if (!seed_hex.empty()) {
                job.object["seed_hash"] = seed_hex;
                job.standard_object["seed_hash"] = seed_hex;
            }
            // A seed hash that does not decode is still sent, but job.seed stays empty, so
            // verifying a share of this job reports an error.
            if (auto decoded = from_hex(seed_hex))
                job.seed = std::move(decoded).value();
        } else if (job_spec.seed_hash && !job_spec.seed_hash->empty()) {
            // Before version 12 a given seed hash is passed on to the miner but not stored for
            // verification, which uses CryptoNight there.
            job.object["seed_hash"] = *job_spec.seed_hash;
            job.standard_object["seed_hash"] = *job_spec.seed_hash;
        }
        current_job_id = job.id;
        // std::move is just a cast here, so job.id is still intact when it serves as the key. Map
        // elements do not move on later inserts, but the reference should be used while `mutex` is
        // held.
        return jobs[job.id] = std::move(job);
    }

    // Empty when the connection has not logged in. That compares unequal to any string, even an
    // empty worker id, so a submit without a login is refused.
    std::optional<std::string> login_worker(std::size_t connection) const {
        std::lock_guard lock(mutex);
        for (const auto& c : connections) {
            if (c->number == connection) {
                return c->worker;
            }
        }
        return std::nullopt;
    }

    bool standard() const { return options.dialect == PoolDialect::Cryptonote; }

    // The job object as this pool's dialect sends it.
    const json& job_object(const PoolJob& job) const {
        return standard() ? job.standard_object : job.object;
    }

    // Built from the connection number, so a submit can be checked without stored sessions, and an
    // id handed to another connection does not match.
    static std::string session_of(std::size_t connection) {
        return "session-" + std::to_string(connection);
    }

    // The parts of a submit in the pool's dialect, or why they are unusable.
    std::variant<Submitted, std::string> submitted_parts(const ReceivedRequest& request) const {
        // value() needs a JSON object, so callers must have checked the message's type. When
        // "params" is missing the result is null, which both dialect branches refuse.
        const json& params = request.message.value("params", json());
        Submitted share;
        if (standard()) {
            const char* keys[] = {"id", "job_id", "nonce", "result"};
            // Checked before the conversions below, which would throw on a missing or non-string
            // field.
            if (!params.is_object() || !std::all_of(std::begin(keys), std::end(keys), [&](auto k) {
                    return params.contains(k) && params[k].is_string();
                })) {
                return std::string("Invalid submit parameters");
            }
            share = {params["id"], params["job_id"], params["nonce"], params["result"], 0};
        } else {
            if (!params.is_array() || params.size() != 4 ||
                !std::all_of(params.begin(), params.end(),
                             [](const json& p) { return p.is_string(); })) {
                return std::string("Invalid submit parameters");
            }
            share = {params[0], params[1], params[2], params[3], 0};
        }
        // Exactly eight digits, so the decoding below succeeds and yields four bytes.
        if (!lower_hex(share.nonce_hex, 8))
            return std::string("Invalid nonce");
        const auto bytes = from_hex(share.nonce_hex).value();
        // "01020304" becomes 0x04030201 in the standard dialect, where the text follows the blob's
        // byte order, and 0x01020304 in zolnet, where it is the number itself.
        for (int i = 0; i < 4; ++i) {
            // Standard: the blob's bytes in order; zolnet: the value, high digits first.
            const std::uint32_t byte = standard() ? bytes[i] : bytes[3 - i];
            share.nonce |= byte << (8 * i);
        }
        return share;
    }

    // Why a submitted share is refused, or nothing when it is good.
    std::optional<std::string> check_share(const ReceivedRequest& request) {
        // The cheap tests come first and the hashing after them, and `mutex` is not held while
        // hashing, so a slow verification does not stall the other connections.
        auto parts = submitted_parts(request);
        if (auto* why = std::get_if<std::string>(&parts))
            return *why;
        const Submitted& share = std::get<Submitted>(parts);
        const std::string& job_id = share.job_id;
        const std::string& nonce_hex = share.nonce_hex;
        const std::string& hash_hex = share.hash_hex;
        if (standard() ? share.login != session_of(request.connection)
                       : login_worker(request.connection) != share.login) {
            return standard() ? "Unknown session" : "Unknown worker";
        }
        // 64 digits are 32 bytes, which is what makes the unchecked decode and copy into `hash`
        // below valid.
        if (!lower_hex(hash_hex, 64)) {
            return "Invalid hash";
        }
        if (options.nicehash && (share.nonce >> 24) != options.nicehash_byte)
            return "Nonce outside the miner's range";
        // A copy, so that the lock can be released before hashing.
        PoolJob job;
        {
            std::lock_guard lock(mutex);
            const auto found = jobs.find(job_id);
            if (found == jobs.end()) {
                return "Unknown job id";
            }
            // An early way out that spares hashing a known share again; the insert at the end is
            // what decides.
            if (seen_shares.contains({job_id, nonce_hex})) {
                return "Duplicate share";
            }
            job = found->second;
        }
        const std::uint32_t nonce = share.nonce;
        Hash hash{};
        const auto submitted = from_hex(hash_hex);
        std::copy(submitted->begin(), submitted->end(), hash.begin());
        // Without verification the submitted hash goes straight to the difficulty test.
        if (options.verify_shares) {
            // Each job is hashed with the algorithm of its own major version.
            const std::uint8_t major = job.blob.empty() ? 0 : job.blob[0];
            auto computed = major >= 12 ? randomx_hash(job.seed, job.blob, nonce)
                                        : cryptonight_hash(major, job.blob, nonce, job.height);
            if (!computed) {
                return computed.error().message;
            }
            if (*computed != hash) {
                return "Hash mismatch";
            }
        }
        // The standard dialect is judged by the compact target that was sent, zolnet by the
        // difficulty itself. The target is a rounded-down quotient, so the two tests can differ
        // near the limit. Decoding works on text that new_job_locked() made.
        const auto bound = decode_share_target(job.standard_object["target"].get<std::string>());
        if (standard() ? !hash_below_bound(hash, bound.value())
                       : !meets_share_difficulty(hash, job.share_diff)) {
            return "Low difficulty share";
        }
        std::lock_guard lock(mutex);
        // Two connections can submit the same nonce at once and both pass the earlier lookup while
        // neither is recorded. The insert lets one of them win and refuses the other.
        if (!seen_shares.insert({job_id, nonce_hex}).second) {
            return "Duplicate share";
        }
        return std::nullopt;
    }

    void serve(std::shared_ptr<Connection> connection);
    void handle(const std::shared_ptr<Connection>& connection, std::string_view line);
    void accept_loop();
    void job_loop();
    json push_job(const JobSpec& job_spec = {});
    std::string reply(const ReceivedRequest& request);
};

namespace {

// Both "result" and "error" are present in each reply; callers pass null for the one that does not
// apply.
std::string reply_line(const json& id, json result, json error) {
    json reply = {{"id", id}, {"jsonrpc", "2.0"}, {"result", result}, {"error", error}};
    return reply.dump() + "\n";
}

// The worker id of a login in the given dialect, or nothing when its
// parameters are not of that dialect.
std::optional<std::string> login_worker_id(const json& message, bool standard) {
    const json params = message.value("params", json());
    std::string login;
    if (standard) {
        if (!params.is_object() || !params.contains("login") || !params["login"].is_string())
            return std::nullopt;
        login = params["login"].get<std::string>();
    } else {
        if (!params.is_array() || params.empty() || !params[0].is_string())
            return std::nullopt;
        login = params[0].get<std::string>();
    }
    // Cuts at the first dot: "wallet.rig1" gives "rig1" and "a.b.c" gives "b.c". Without a dot the
    // id is an empty string, which is still a valid login, unlike the empty optional returned
    // above.
    const auto dot = login.find('.');
    return dot == std::string::npos ? "" : login.substr(dot + 1);
}

json error_object(const std::string& message) {
    return {{"code", -1}, {"message", message}};
}

}  // namespace

// Builds the answer without sending it, but a submit does change state: it raises a count and,
// when accepted, marks the nonce as seen. A line that was not JSON arrives as null and ends at
// "Unknown method" with a null id.
std::string TestPool::Impl::reply(const ReceivedRequest& request) {
    const json& message = request.message;
    const json id = message.is_object() ? message.value("id", json()) : json();
    const std::string method = message.is_object() && message.value("method", json()).is_string()
                                   ? message["method"].get<std::string>()
                                   : std::string();
    if (method == "login") {
        // A zolnet login gets a job whatever its parameters are. If they give no worker id,
        // handle() has stored none, so pushed jobs skip that connection.
        if (standard() && !login_worker_id(message, true))
            return reply_line(id, nullptr, error_object("Invalid login parameters"));
        std::lock_guard lock(mutex);
        json result = {{"id", session_of(request.connection)},
                       {"job", job_object(jobs.at(current_job_id))},
                       {"status", "OK"}};
        // Braces around one string make a JSON array, so "extensions" is a list in both cases.
        if (standard())
            result["extensions"] = options.nicehash ? json{"nicehash"} : json::array();
        return reply_line(id, result, nullptr);
    }
    if (method == "submit") {
        // Must run before the lock below, since check_share() takes `mutex` itself.
        const auto refusal = check_share(request);
        const json& params = message.value("params", json());
        const std::string share = params.dump();
        {
            std::lock_guard lock(mutex);
            ++(refusal ? counts.rejected : counts.accepted);
        }
        if (options.log_activity) {
            if (refusal) {
                pool_log().warn("Share rejected ({}): {}", *refusal, share);
            } else {
                pool_log().info("Share accepted: {}", share);
            }
        }
        return refusal ? reply_line(id, nullptr, error_object(*refusal))
                       : reply_line(id, {{"status", "OK"}}, nullptr);
    }
    if (method == (standard() ? "keepalived" : "keepalive")) {
        return reply_line(id, {{"status", "KEEPALIVED"}}, nullptr);
    }
    return reply_line(id, nullptr, error_object("Unknown method"));
}

void TestPool::Impl::handle(const std::shared_ptr<Connection>& connection, std::string_view line) {
    ReceivedRequest request;
    request.connection = connection->number;
    request.line = std::string(line);
    request.message = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (request.message.is_discarded()) {
        // Parse failures become null, so later code can rely on is_object(); the raw text is still
        // kept in request.line.
        request.message = nullptr;
    }
    const json& message = request.message;
    if (message.is_object() && message.value("method", json()) == "login") {
        // Stored before the request is announced, so a test woken by wait_for_requests() can push
        // a job at once and reach this connection.
        if (auto worker = login_worker_id(message, standard())) {
            std::lock_guard lock(mutex);
            connection->worker = std::move(worker);
        }
    }
    // Copied under the lock and called without it, so a responder may itself call pool methods
    // that lock, such as default_reply().
    Responder custom;
    {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        custom = responder;
    }
    changed.notify_all();
    if (custom) {
        // No value means the normal reply follows, an empty string means silence, and other text
        // is sent as it is. Such answers bypass the hold below.
        if (auto answer = custom(request)) {
            if (!answer->empty()) {
                connection->write(*answer);
            }
            return;
        }
    }
    // Built before the hold is looked at, so a held submit is already checked and counted.
    std::string answer = reply(request);
    {
        std::lock_guard lock(mutex);
        if (hold) {
            held.emplace_back(connection, std::move(answer));
            changed.notify_all();
            return;
        }
    }
    connection->write(answer);
}

void TestPool::Impl::serve(std::shared_ptr<Connection> connection) {
    std::shared_ptr<PoolStream> stream;
    if (tls) {
        // Blocking sockets would let a TLS read hold the connection against writes.
        ::fcntl(connection->fd, F_SETFL, ::fcntl(connection->fd, F_GETFL) | O_NONBLOCK);
        auto secured = PoolStream::accept_tls(connection->fd, tls.get(),
                                              PoolStream::Clock::now() + kWriteLimit);
        if (!secured) {
            if (options.log_activity)
                pool_log().warn("Connection {}: {}", connection->number, secured.error().message);
            ::shutdown(connection->fd, SHUT_RDWR);
            {
                std::lock_guard lock(mutex);
                connection->open = false;
            }
            // Held until the pool goes, like every connection's socket.
            std::lock_guard write_lock(connection->write_mutex);
            connection->stream = std::make_shared<PoolStream>(connection->fd);
            return;
        }
        stream = std::move(secured).value();
    } else {
        stream = std::make_shared<PoolStream>(connection->fd);
    }
    {
        // Another thread may be in write() at this moment. Once the stream is set, pushes and
        // replies reach the peer.
        std::lock_guard write_lock(connection->write_mutex);
        connection->stream = stream;
    }
    if (options.log_activity) {
        pool_log().info("Connection {} opened", connection->number);
    }
    std::string buffer;
    char chunk[8192];
    for (;;) {
        std::size_t got = 0;
        std::string error;
        const auto status = stream->read_some(chunk, got, std::chrono::seconds(1), error);
        // Nothing arrived within the second; the loop reads again. Shutting down the socket, as
        // stop() and close_connections() do, is what ends a quiet connection.
        if (status == PoolStream::ReadStatus::Idle) {
            continue;
        }
        if (status != PoolStream::ReadStatus::Data) {
            break;
        }
        buffer.append(chunk, got);
        std::size_t feed;
        // One read may hold several lines or part of one: from "a\nb\nc" this handles "a" and "b"
        // and keeps "c" until its line end arrives.
        while ((feed = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, feed);
            buffer.erase(0, feed + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty()) {
                handle(connection, line);
            }
        }
        if (buffer.size() > kMaxLine) {
            break;
        }
    }
    {
        // Takes the connection out of later job pushes and send_raw() calls; it stays in the list
        // for stop() to join.
        std::lock_guard lock(mutex);
        connection->open = false;
    }
    stream->shutdown();
    if (options.log_activity) {
        pool_log().info("Connection {} closed", connection->number);
    }
}

void TestPool::Impl::accept_loop() {
    for (;;) {
        // Blocks without the mutex. stop() clears `running` and then shuts the listener down to
        // wake this call, so the flag is tested before the result is used.
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex);
        if (!running) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        if (fd < 0) {
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->number = connections.size() + 1;
        // Started while `mutex` is held, so the new thread cannot get through its first locked
        // step until the connection is listed. The captured pointer keeps the connection alive for
        // the thread.
        connection->thread = std::thread([this, connection] { serve(connection); });
        connections.push_back(connection);
        changed.notify_all();
    }
}

void TestPool::Impl::job_loop() {
    std::unique_lock lock(mutex);
    while (running) {
        // The predicate ignores wake-ups meant for other waiters, so true here means that the pool
        // is stopping and false that a full period has passed.
        if (changed.wait_for(lock, options.job_period, [&] { return !running; })) {
            return;
        }
        // push_job() takes the mutex itself and may spend time writing to slow peers.
        lock.unlock();
        const json job = push_job();
        if (options.log_activity) {
            pool_log().info("New job {} at height {}", job["job_id"].get<std::string>(),
                            job["height"].get<std::uint64_t>());
        }
        lock.lock();
    }
}

json TestPool::Impl::push_job(const JobSpec& job_spec) {
    json object;
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard lock(mutex);
        // Copied while the lock is held, because the job lives in the shared map.
        object = job_object(new_job_locked(job_spec));
        for (const auto& c : connections) {
            if (c->open && c->worker) {
                targets.push_back(c);
            }
        }
    }
    const std::string line =
        json{{"jsonrpc", "2.0"}, {"method", "job"}, {"params", object}}.dump() + "\n";
    // Callers see the job as this pool sends it.
    for (const auto& c : targets) {
        c->write(line);
    }
    return object;
}

TestPool::TestPool(TestPoolOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->share_diff = options.share_diff;
    impl_->new_seed_locked();
}

TestPool::~TestPool() {
    stop();
}

Result<void> TestPool::start() {
    auto& d = *impl_;
    const char* loopback = d.options.ipv6 ? "[::1]" : "127.0.0.1";
    // The code is passed by value, so errno is read before close() can change it.
    const auto fail = [&](int code) {
        if (d.listen_fd >= 0) {
            ::close(d.listen_fd);
            d.listen_fd = -1;
        }
        return make_error(std::string("Failed to listen on ") + loopback + ":" +
                          std::to_string(d.options.port) + ": " + os_error_text(code));
    };
    // Done before the socket is opened, so a bad certificate or key leaves nothing to close.
    // Giving just one of the two also fails here.
    if (!d.options.tls_cert.empty() || !d.options.tls_key.empty()) {
        d.tls.reset(SSL_CTX_new(TLS_server_method()));
        if (!d.tls ||
            SSL_CTX_use_certificate_chain_file(d.tls.get(), d.options.tls_cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(d.tls.get(), d.options.tls_key.c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_check_private_key(d.tls.get()) != 1) {
            char text[256] = "no details";
            if (const unsigned long code = ERR_get_error(); code != 0)
                ERR_error_string_n(code, text, sizeof text);
            d.tls.reset();
            return make_error(std::string("Cannot load the TLS certificate or key: ") + text);
        }
    }
    d.listen_fd = ::socket(d.options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d.listen_fd < 0) {
        return fail(errno);
    }
    // Lets a new pool bind a port whose earlier connections are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(d.listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Large enough and suitably aligned for either address family; getsockname() below writes into
    // it again.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (d.options.ipv6) {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(d.options.port);
        address.sin6_addr = in6addr_loopback;
        length = sizeof address;
    } else {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_port = htons(d.options.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof address;
    }
    if (::bind(d.listen_fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(d.listen_fd, 16) != 0) {
        return fail(errno);
    }
    ::getsockname(d.listen_fd, reinterpret_cast<sockaddr*>(&storage), &length);
    d.port = ntohs(d.options.ipv6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                  : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    {
        // Both steps must precede the threads: the accept loop ends if `running` is false, and a
        // login looks up the current job with at(), which throws when there is none.
        std::lock_guard lock(d.mutex);
        d.running = true;
        d.new_job_locked();
    }
    d.accept_thread = std::thread([&d] { d.accept_loop(); });
    if (d.options.job_period.count() > 0) {
        d.job_thread = std::thread([&d] { d.job_loop(); });
    }
    return {};
}

void TestPool::stop() {
    auto& d = *impl_;
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(d.mutex);
        // Makes a second call harmless, such as the destructor's after an explicit stop(), and
        // covers a pool that did not start.
        if (!d.running) {
            return;
        }
        d.running = false;
        // Complete, because the accept loop tests `running` under this same mutex and adds no
        // connection once it is false.
        connections = d.connections;
    }
    d.changed.notify_all();
    ::shutdown(d.listen_fd, SHUT_RDWR);
    // Joined before the listener is closed, so the descriptor number cannot be reused while accept
    // still refers to it.
    d.accept_thread.join();
    if (d.job_thread.joinable()) {
        d.job_thread.join();
    }
    for (const auto& c : connections) {
        ::shutdown(c->fd, SHUT_RDWR);
        // Joined without the mutex, which serve() needs to mark its connection closed.
        c->thread.join();
    }
    ::close(d.listen_fd);
    d.listen_fd = -1;
}

std::uint16_t TestPool::port() const {
    return impl_->port;
}

void TestPool::set_responder(Responder responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->responder = std::move(responder);
}

// Turning the hold off affects later replies; those already held wait for release_held().
void TestPool::set_hold_replies(bool hold) {
    std::lock_guard lock(impl_->mutex);
    impl_->hold = hold;
}

std::size_t TestPool::held_reply_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->held.size();
}

// `order` holds indexes into the held replies. With three held, {2, 0} sends the third, then the
// first, and drops the second. An index out of range is skipped, a repeated one is sent again, and
// an empty list sends everything in the order it was held.
void TestPool::release_held(const std::vector<std::size_t>& order) {
    std::vector<std::pair<std::shared_ptr<Connection>, std::string>> held;
    {
        std::lock_guard lock(impl_->mutex);
        held.swap(impl_->held);
    }
    if (order.empty()) {
        for (auto& [connection, line] : held) {
            connection->write(line);
        }
        return;
    }
    for (const std::size_t index : order) {
        if (index < held.size()) {
            held[index].first->write(held[index].second);
        }
    }
}

// Goes to each open connection, logged in or not, and adds no line end.
void TestPool::send_raw(const std::string& bytes) {
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& c : impl_->connections) {
            if (c->open) {
                targets.push_back(c);
            }
        }
    }
    for (const auto& c : targets) {
        c->write(bytes);
    }
}

json TestPool::push_job() {
    return impl_->push_job();
}

json TestPool::push_job(const JobSpec& job_spec) {
    return impl_->push_job(job_spec);
}

// Takes effect with the next job made; shares of earlier jobs keep their old limit.
void TestPool::set_share_diff(std::uint64_t share_diff) {
    std::lock_guard lock(impl_->mutex);
    impl_->share_diff = share_diff;
}

// Needs a job to exist, which start() sees to; at() throws otherwise.
json TestPool::current_job() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->job_object(impl_->jobs.at(impl_->current_job_id));
}

std::string TestPool::default_reply(const ReceivedRequest& request) {
    return impl_->reply(request);
}

// Shuts the sockets down without closing them. Each serving thread then sees its read end and
// marks its own connection closed.
void TestPool::close_connections() {
    std::lock_guard lock(impl_->mutex);
    for (const auto& c : impl_->connections) {
        ::shutdown(c->fd, SHUT_RDWR);
    }
}

std::vector<ReceivedRequest> TestPool::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Counts requests since the pool was constructed, not since this call, so it returns at once when
// enough have already come. False means that the timeout passed first.
bool TestPool::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

// Includes connections that have since closed.
std::size_t TestPool::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections.size();
}

bool TestPool::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout,
                                   [&] { return impl_->connections.size() >= count; });
}

ShareCounts TestPool::share_counts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->counts;
}

std::string TestPool::algorithm_of_version(std::uint8_t major_version) {
    // Tested first, so the CryptoNight lookup is asked just about versions below 12, including the
    // 0 used for an empty blob.
    if (major_version >= 12)
        return "rx/0";
    switch (crypto::cn_variant_for_major_version(major_version)) {
        case crypto::CnVariant::V0:
            return "cn/0";
        case crypto::CnVariant::V1:
            return "cn/1";
        case crypto::CnVariant::V2:
            return "cn/2";
        case crypto::CnVariant::R:
            break;
    }
    return "cn/r";
}

json TestPool::make_job_object(const std::string& job_id, const std::string& blob_hex,
                               std::uint64_t share_diff, std::uint64_t height) {
    return {{"job_id", job_id},
            {"blob", blob_hex},
            {"target", "ffffffff"},
            {"algorithm", "cn/r"},
            {"share_diff", share_diff},
            {"height", height},
            {"network_difficulty", 1'000'000u},
            {"network_hashrate", 8'333u}};
}

}  // namespace zol::testpool
