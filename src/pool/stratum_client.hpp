#pragma once
// The miner's end of a pool connection: one TCP connection, a reader thread
// that hands replies to the requests waiting for them and turns "job"
// notifications into StratumJob values on a channel, and the requests the
// miner makes (login, submit, keepalive). All operations block their thread;
// every wait on the pool is bounded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "pool/pool_dialect.hpp"
#include "pool/pool_stream.hpp"
#include "pool/stratum_codec.hpp"
#include "pool/stratum_messages.hpp"
#include "utils/channel.hpp"
#include "utils/result.hpp"

namespace zol {

struct StratumTimings {
    // Limit of one TCP connection attempt.
    std::chrono::milliseconds connect_timeout{10'000};
    // How long a request waits for its reply before it fails with
    // "Failed to receive response".
    std::chrono::milliseconds reply_timeout{60'000};
    // A pool that sends no line for this long (about three keep-alive
    // periods) is gone: the reader ends as if the connection had closed.
    std::chrono::milliseconds idle_limit{90'000};
    // Limit of one write to the pool; a pool that takes no data for this
    // long is gone and the connection is shut down. Also the longest a share
    // submission waits on the network in all (lock, write and reply).
    std::chrono::milliseconds write_timeout{10'000};
};

// A pool line longer than this without a line feed ends the reader with a
// read error.
inline constexpr std::size_t kMaxStratumLineBytes = 1 << 20;

using JobReceiver = ChannelReceiver<StratumJob>;

// What a connection speaks and how it is secured.
struct StratumOptions {
    PoolDialect dialect = PoolDialect::Zolnet;
    TlsSettings tls{};
};

class StratumClient {
  public:
    // Resolves host:port, connects to the first address (with TCP keep-alive
    // on and a 64 KiB send buffer) and returns the client. Failure texts: "Failed to resolve
    // address: {error}", "No addresses found for host", "Failed to connect to Stratum pool:
    // {error}"; all of kind Transport except a host or service that does not exist
    // (Configuration). With TLS the handshake follows within the connect time-out (see
    // PoolStream::handshake for its failures). Once `abandon` is set the attempt ends within a
    // few milliseconds (name resolution excepted) with an error of kind Stopped and without
    // logging success.
    static Result<std::shared_ptr<StratumClient>> connect(
        const std::string& host, std::uint16_t port, std::string worker_id,
        StratumTimings timings = {}, std::shared_ptr<const std::atomic<bool>> abandon = nullptr,
        StratumOptions options = {});

    // Shuts the connection down and waits for the reader thread to end.
    ~StratumClient();
    StratumClient(const StratumClient&) = delete;
    StratumClient& operator=(const StratumClient&) = delete;

    // Starts the reader thread (once per client, before the first request)
    // and returns the receiving end of the job channel, which closes when the
    // reader ends. When the reader ends, every request still waiting fails at
    // once with "Failed to receive response".
    JobReceiver start_reader();

    // Sends one request in the zolnet form and waits for the reply with its number. Safe from
    // any number of threads. Failure texts: "Failed to serialize request:
    // {error}", "Failed to send request: {error}", "Failed to send newline:
    // {error}", "Failed to receive response" (reader ended, or no reply within
    // the reply time-out), all of kind Transport, or Stopped after `close`.
    // A write that the pool does not take within the write time-out shuts the
    // connection down. `reply_timeout` defaults to the client's.
    Result<StratumResponse> send_request(
        std::string_view method, nlohmann::json::array_t params,
        std::optional<std::chrono::milliseconds> reply_timeout = std::nullopt);

    // Logs in as wallet.worker_id (the standard dialect also sends the
    // password) and returns the first job. A pool that answers with an error
    // or an unusable reply gives a Protocol error.
    Result<StratumJob> login(std::string_view wallet, std::string_view password = "x");

    // After a zolnet login: whether the pool's answer showed that it speaks
    // the standard dialect.
    bool pool_speaks_standard_dialect() const { return speaks_standard_dialect_.load(); }
    // After a login: whether the pool announced the NiceHash extension.
    bool pool_nicehash() const { return pool_nicehash_.load(); }
    PoolDialect dialect() const { return codec_->dialect(); }

    // True once `login` has returned the first job.
    bool received_first_job() const { return received_first_job_.load(); }

    // Submits a share in the connection's dialect.
    // Called from hashing threads: the whole call waits on the network for
    // at most the write time-out.
    Result<void> submit_share(std::string_view job_id, std::uint32_t nonce,
                              std::string_view hash_hex);

    Result<void> send_keepalive();

    // Shuts the connection down in both directions on the user's request;
    // the reader then logs "Stratum connection closed" and the job channel
    // closes. Requests failing from then on are of kind Stopped.
    void close();

    // Shuts the connection down and waits for the reader thread to end, so
    // that it logs nothing more.
    void finish();

    const std::string& worker_id() const { return worker_id_; }

    struct Shared;  // state shared with the reader thread

    StratumClient(std::string worker_id, std::shared_ptr<PoolStream> stream, StratumTimings timings,
                  PoolDialect dialect = PoolDialect::Zolnet);

  private:
    using Deadline = std::chrono::steady_clock::time_point;
    using Encoder = std::function<Result<std::string>(std::uint64_t id)>;
    Result<StratumResponse> exchange(const Encoder& encode, Deadline write_deadline,
                                     std::chrono::milliseconds reply_timeout,
                                     std::optional<Deadline> reply_deadline);
    Error failure(std::string message) const;

    std::string worker_id_;
    StratumTimings timings_;
    const StratumCodec* codec_;
    std::shared_ptr<PoolStream> stream_;  // shared with the reader thread
    bool reader_started_ = false;         // under reader_start_
    // Set by `login` before any share or keep-alive is sent.
    std::string session_id_;
    std::atomic<bool> speaks_standard_dialect_{false};
    std::atomic<bool> pool_nicehash_{false};
    // The connection is written by one request at a time; a request waits
    // for its turn only until its write deadline. (A flag under a mutex and
    // condition variable rather than a timed mutex, whose timed lock the
    // thread sanitizer cannot follow.)
    bool acquire_writer(Deadline deadline);
    void release_writer();
    std::mutex writer_mutex_;
    std::condition_variable writer_free_;
    bool writing_ = false;
    std::atomic<bool> closed_by_user_{false};
    std::atomic<bool> received_first_job_{false};
    std::shared_ptr<Shared> shared_;
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex reader_start_;
    std::thread reader_;
};

}  // namespace zol
