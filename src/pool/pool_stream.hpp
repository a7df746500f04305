#pragma once
// The byte stream under a pool connection: a connected TCP socket, plain or
// wrapped in TLS (OpenSSL). One thread reads while others write; every wait
// is bounded, and `shutdown` wakes both sides at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/fingerprint.hpp"
#include "utils/result.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zol {

// How a pool connection is encrypted.
struct TlsSettings {
    bool enabled = false;
    // The SHA-256 of the pool's certificate: when set it is the only check
    // (a self-signed certificate passes); otherwise the certificate must
    // chain to the system's authorities and name the host.
    std::optional<Fingerprint> pin;
};

struct WriteFailure {
    std::string text;
    bool timed_out = false;
};

class PoolStream {
  public:
    using Clock = std::chrono::steady_clock;

    // Takes over a connected socket.
    explicit PoolStream(int fd);
    ~PoolStream();
    PoolStream(const PoolStream&) = delete;
    PoolStream& operator=(const PoolStream&) = delete;

    // Runs the TLS handshake on a connected socket (SNI and host-name check
    // for `host`) and logs the protocol and the certificate's SHA-256. A
    // certificate that fails verification or the pin is an error of kind
    // Configuration; a handshake the network cuts off, that times out or that
    // meets something other than TLS is of kind Transport; a set `abandon`
    // ends it with kind Stopped. The socket is closed on failure.
    static Result<std::unique_ptr<PoolStream>> handshake(
        int fd, const std::string& host, const TlsSettings& tls, Clock::time_point deadline,
        const std::shared_ptr<const std::atomic<bool>>& abandon);

    // The server's side of the handshake, for the test pool: `context`
    // holds its certificate and key. Failures are of kind Transport; the
    // caller keeps the socket then.
    static Result<std::unique_ptr<PoolStream>> accept_tls(int fd, SSL_CTX* context,
                                                          Clock::time_point deadline);

    enum class ReadStatus { Data, End, Error, Idle };
    // Reads what is there, waiting up to `wait` for something. Data: `got`
    // bytes; Error: `error` holds the text.
    ReadStatus read_some(std::span<char> buffer, std::size_t& got, std::chrono::milliseconds wait,
                         std::string& error);

    // Writes all of `data` by `deadline`; never raises SIGPIPE.
    std::optional<WriteFailure> write_all(std::string_view data, Clock::time_point deadline,
                                          std::chrono::milliseconds limit);

    // Shuts the connection down in both directions; reads and writes fail.
    void shutdown();

  private:
    int fd_;
    SSL* ssl_ = nullptr;
    std::mutex ssl_mutex_;  // OpenSSL objects are used by one thread at a time
};

}  // namespace zol
