#pragma once
// A small Stratum pool for tests and local trials. It listens on 127.0.0.1,
// in plain TCP or TLS, speaks one dialect (zolnet, or the standard one with
// session ids, compact targets and "keepalived"), answers "login" with the
// current job, sends a new job every period, verifies every "submit" (worker
// id or session id, job id, nonce as eight lowercase hex digits in the
// dialect's order, the hash recomputed with the proof-of-work engine of the
// job's major version, RandomX ones in light mode with the job's seed hash,
// the share difficulty or target, and in NiceHash mode the pool's nonce
// byte) and answers keep-alives. Tests can script it: replace the
// answer to any request, send raw bytes (CRLF endings, split or merged lines,
// invalid UTF-8), hold replies back and release them in any order, or close
// connections. It records every request it received.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pool/pool_dialect.hpp"
#include "utils/result.hpp"

namespace zol::testpool {

struct TestPoolOptions {
    std::uint16_t port = 0;  // 0: an ephemeral port, see TestPool::port()
    bool ipv6 = false;       // listen on ::1 instead of 127.0.0.1
    std::uint8_t major_version = 10;
    // Jobs of major version 12 and above carry a RandomX seed hash the pool
    // chooses at random; it picks a new one after every `seed_every` jobs
    // (0: never).
    std::uint64_t seed_every = 0;
    std::uint64_t share_diff = 100;
    // Period of new jobs; zero sends jobs only on push_job().
    std::chrono::milliseconds job_period{60'000};
    // Recompute submitted hashes with the engine; off, only the form of the
    // parameters and the job id are checked.
    bool verify_shares = true;
    // Log every connection and every checked share (target "zol_testpool").
    bool log_activity = true;
    PoolDialect dialect = PoolDialect::Zolnet;
    // TLS with this certificate chain and key (PEM files); both empty: plain TCP.
    std::string tls_cert;
    std::string tls_key;
    // NiceHash mode: the pool owns the nonce's top byte. Every job's blob
    // holds `nicehash_byte` at byte 42, the standard login announces the
    // "nicehash" extension, and a share whose nonce changes that byte is refused.
    bool nicehash = false;
    std::uint8_t nicehash_byte = 0xA7;
};

// One request as the pool received it.
struct ReceivedRequest {
    std::size_t connection = 0;  // 1 for the first connection, then 2, 3...
    std::string line;            // raw line without its line feed
    nlohmann::json message;      // decoded line (null when it was not JSON)
};

// A job made on request: any field left out is made as for the periodic jobs
// (a random blob of the pool's major version, the next height).
struct JobSpec {
    std::optional<std::string> blob_hex;  // its byte 0 sets the job's major version
    std::optional<std::uint64_t> height;
    // The "seed_hash" field as sent; absent: the pool's current seed for a
    // RandomX job, no field otherwise. An empty text leaves the field out.
    std::optional<std::string> seed_hash;
};

struct ShareCounts {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
};

class TestPool {
  public:
    // Decides the answer to a request instead of the pool's own rules:
    // nothing keeps the default answer; a text is written as it is (no line
    // feed is added; an empty text answers nothing).
    using Responder = std::function<std::optional<std::string>(const ReceivedRequest&)>;

    explicit TestPool(TestPoolOptions options = {});
    ~TestPool();  // stops the pool
    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;

    // Binds and starts serving. Failures: "Failed to listen on 127.0.0.1:{port}: {error}",
    // "Cannot load the TLS certificate or key: {error}".
    Result<void> start();
    void stop();
    std::uint16_t port() const;

    void set_responder(Responder responder);
    // Default answers go out only when released (see release_held).
    void set_hold_replies(bool hold);
    std::size_t held_reply_count() const;
    // Writes the held replies in the given order of their indices (0 = first
    // held) and forgets them; an empty order releases all in arrival order.
    void release_held(const std::vector<std::size_t>& order = {});

    // Writes raw bytes to every open connection.
    void send_raw(const std::string& bytes);
    // Makes a new job (next height, new blob) and sends it to every logged-in
    // connection; returns its job object.
    nlohmann::json push_job();
    nlohmann::json push_job(const JobSpec& job_spec);
    // The share difficulty of jobs made from now on.
    void set_share_diff(std::uint64_t share_diff);
    // The job object of the current job.
    nlohmann::json current_job() const;
    // The default reply line (with line feed) the pool would give to `request`.
    std::string default_reply(const ReceivedRequest& request);
    // Closes every open connection.
    void close_connections();

    std::vector<ReceivedRequest> requests() const;
    // Waits until at least `count` requests arrived; false on time-out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t connection_count() const;  // connections accepted so far
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;
    ShareCounts share_counts() const;

    // The standard dialect's name of the algorithm of a major version.
    static std::string algorithm_of_version(std::uint8_t major_version);

    // Makes a job object for the given values, as the pool sends it.
    static nlohmann::json make_job_object(const std::string& job_id, const std::string& blob_hex,
                                          std::uint64_t share_diff, std::uint64_t height);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zol::testpool
