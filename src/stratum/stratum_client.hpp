#pragma once
// The miner's end of a pool connection: one TCP connection, a reader thread
// that hands replies to the requests waiting for them and turns "job"
// notifications into StratumJob values on a channel, and the requests the
// miner makes (login, submit, keepalive). All operations block their thread;
// every wait on the pool is bounded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "stratum/stratum_channel.hpp"
#include "stratum/stratum_messages.hpp"
#include "utils/result.hpp"

namespace zol {

struct StratumTimings {
    // Limit of one TCP connection attempt.
    std::chrono::milliseconds connect_timeout{10'000};
    // How long a request waits for its reply before it fails with
    // "Failed to receive response".
    std::chrono::milliseconds reply_timeout{60'000};
};

// A pool line longer than this without a line feed ends the reader with a
// read error.
inline constexpr std::size_t kMaxStratumLineBytes = 1 << 20;

using JobReceiver = ChannelReceiver<StratumJob>;

class StratumClient {
  public:
    // Resolves host:port, connects to the first address and returns the
    // client. Failure texts: "Failed to resolve address: {error}", "No
    // addresses found for host", "Failed to connect to Stratum pool: {error}",
    // "Failed to clone stream: {error}".
    static Result<std::shared_ptr<StratumClient>> connect(const std::string& host,
                                                          std::uint16_t port, std::string worker_id,
                                                          StratumTimings timings = {});

    // Shuts the connection down and waits for the reader thread to end.
    ~StratumClient();
    StratumClient(const StratumClient&) = delete;
    StratumClient& operator=(const StratumClient&) = delete;

    // Starts the reader thread (once per client, before the first request)
    // and returns the receiving end of the job channel, which closes when the
    // reader ends. When the reader ends, every request still waiting fails at
    // once with "Failed to receive response".
    JobReceiver start_reader();

    // Sends one request and waits for the reply with its number. Safe from
    // any number of threads. Failure texts: "Failed to serialize request:
    // {error}", "Failed to send request: {error}", "Failed to send newline:
    // {error}", "Failed to receive response" (reader ended, or no reply within
    // the reply time-out).
    Result<StratumResponse> send_request(std::string_view method, nlohmann::json::array_t params);

    // Logs in as wallet.worker_id and returns the first job.
    Result<StratumJob> login(std::string_view wallet);

    // Submits a share: worker id, job id, nonce as eight hex digits, hash.
    Result<void> submit_share(std::string_view job_id, std::uint32_t nonce,
                              std::string_view hash_hex);

    Result<void> send_keepalive();

    // Shuts the connection down in both directions; the reader then logs
    // "Stratum connection closed" and the job channel closes.
    void close();

    const std::string& worker_id() const { return worker_id_; }

    struct Shared;  // state shared with the reader thread

    StratumClient(std::string worker_id, int fd, int reader_fd, StratumTimings timings);

  private:
    std::string worker_id_;
    StratumTimings timings_;
    int fd_;
    int reader_fd_;  // duplicate for the reader thread; -1 once handed over
    std::mutex writer_;
    std::shared_ptr<Shared> shared_;
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex reader_start_;
    std::thread reader_;
};

}  // namespace zol
