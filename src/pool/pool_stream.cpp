/*
 * Moves bytes over a connected socket, either straight through the kernel or through OpenSSL, and
 * turns system and TLS failures into status values and text. `handshake` and `accept_tls` build a
 * stream whose `ssl_` is set before the caller gets it and stays unchanged until destruction, so
 * `read_some` and `write_all` pick their path by testing it without a lock. Both follow one
 * pattern: try the operation, and if it would block, wait in `poll` for the direction asked for
 * and try again until the deadline. On the TLS path `ssl_mutex_` covers each OpenSSL call but not
 * the waiting, which lets a reader and a writer take turns.
 */
#include "pool/pool_stream.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "pool/io_support.hpp"
#include "utils/log.hpp"
#include "utils/peer_text.hpp"

namespace zol {
namespace {

using Clock = PoolStream::Clock;
using std::chrono::milliseconds;

// Longest single wait inside TLS reads, writes and the handshake: the other
// side of the connection may have buffered a record meanwhile, and a
// handshake must notice that its attempt was abandoned.
constexpr milliseconds kTlsSlice{100};

using io::os_error_text;
using io::seconds_text;
using io::until;

// Waits for `events` on `fd` for at most `wait`; false on an error of poll.
bool wait_for(int fd, short events, milliseconds wait) {
    pollfd waiter{fd, events, 0};
    // A timeout and an interrupted poll both count as true, because callers retry their operation
    // and check their own deadline. On false, errno still holds poll's error for the caller's
    // message.
    return ::poll(&waiter, 1, static_cast<int>(wait.count())) >= 0 || errno == EINTR;
}

// The reason of the last OpenSSL failure on this thread.
std::string ssl_error_text(int ssl_error, int saved_errno) {
    // Takes the oldest entry off this thread's error queue. The errno argument is used just when
    // the queue is empty, so callers must save it right after the failing call, before anything
    // else can overwrite it.
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return text;
    }
    if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0)
        return os_error_text(saved_errno);
    return "connection closed";
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// pool has gone; that must not end the miner.
void ignore_sigpipe() {
    // The static initialiser runs once, even with several threads arriving together. The change is
    // process-wide, so it is made just when SIGPIPE still has its default action; a handler
    // installed elsewhere stays in place.
    static const bool done = [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Addresses need separate treatment in `handshake`: SNI carries DNS names and no IP literals, and
// a certificate lists addresses apart from host names. The 16-byte buffer fits the larger of the
// two forms, IPv6.
bool is_ip_literal(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Frees the SSL object on an early return, until `release` hands it to the stream.
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

PoolStream::PoolStream(int fd) : fd_(fd) {}

PoolStream::~PoolStream() {
    // The SSL object goes first, while its descriptor is still open. SSL_set_fd does not make it
    // the owner of the socket, so the descriptor has to be closed separately.
    if (ssl_ != nullptr)
        SSL_free(ssl_);
    if (fd_ >= 0)
        ::close(fd_);
}

// Takes no lock, so it can interrupt a thread that holds `ssl_mutex_`. The descriptor stays open
// until the destructor, which keeps its number from being reused while other threads are still in
// poll or recv.
void PoolStream::shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<PoolStream>> PoolStream::handshake(
    int fd, const std::string& host, const TlsSettings& tls, Clock::time_point deadline,
    const std::shared_ptr<const std::atomic<bool>>& abandon) {
    ignore_sigpipe();
    auto stream = std::make_unique<PoolStream>(fd);  // closes the socket on failure
    // The kind matters to the supervisor: `verdict_for` retries Transport errors but ends the
    // miner on Configuration ones.
    const auto transport = [&](const std::string& why) {
        return make_error("TLS handshake with " + host + " failed: " + why, ErrorKind::Transport);
    };
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr)
        return make_error("Cannot set up TLS: " + ssl_error_text(SSL_ERROR_SSL, 0));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (!tls.pin) {
        SSL_CTX_set_default_verify_paths(context);
        // With SSL_VERIFY_PEER a bad chain or a wrong name makes SSL_connect itself fail, so the
        // loop below has to tell that case from a network failure.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    } else {
        // OpenSSL must let any certificate through here, or a self-signed one would end the
        // handshake before its fingerprint could be compared. The pin check after the loop is then
        // what decides.
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
    SSL_CTX_free(context);  // the connection holds its own reference
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
        return make_error("Cannot set up TLS: " + ssl_error_text(SSL_ERROR_SSL, 0));
    const bool ip = is_ip_literal(host);
    if (!ip)
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    if (!tls.pin) {
        // Sets the name the certificate must carry. It has to be in place before SSL_connect,
        // since verification happens during the handshake.
        const int named =
            ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str())
               : SSL_set1_host(ssl.get(), host.c_str());
        if (named != 1)
            return make_error("Cannot set up TLS for host " + escape_control(host),
                              ErrorKind::Configuration);
    }

    // SSL_connect is repeated until it finishes. The deadline and `abandon` are looked at between
    // calls, so they take effect in time only if the socket is non-blocking.
    for (;;) {
        // SSL_get_error also consults the thread's error queue, so a leftover entry from earlier
        // work would distort its answer. Clearing errno likewise ensures that a saved value comes
        // from this call.
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_connect(ssl.get());
        if (rc == 1)
            break;
        const int saved_errno = errno;
        const int error = SSL_get_error(ssl.get(), rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            // The verification result is consulted just without a pin: with one, a self-signed
            // certificate leaves a failed result here that has nothing to do with why the
            // handshake broke.
            const long verified = SSL_get_verify_result(ssl.get());
            if (!tls.pin && verified != X509_V_OK) {
                return make_error("TLS certificate of " + host + " failed verification: " +
                                      X509_verify_cert_error_string(verified) +
                                      " (pin a self-signed certificate with --tls-fingerprint)",
                                  ErrorKind::Configuration);
            }
            return transport(ssl_error_text(error, saved_errno));
        }
        // Reached after each unfinished attempt, and a wait lasts at most 100 ms, so a set flag is
        // noticed within about that time. A null `abandon` means the handshake cannot be stopped
        // this way.
        if (abandon && abandon->load())
            return make_error("Connection attempt stopped", ErrorKind::Stopped);
        const milliseconds left = until(deadline);
        if (left.count() == 0)
            return transport("timed out");
        if (!wait_for(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                      std::min(left, kTlsSlice))) {
            return transport(os_error_text(errno));
        }
    }

    Fingerprint seen{};
    // The get1 call returns a reference of our own, released below on every path; X509_free
    // accepts null, so a missing certificate needs no branch.
    X509* certificate = SSL_get1_peer_certificate(ssl.get());
    unsigned int length = 0;
    const bool digested = certificate != nullptr &&
                          X509_digest(certificate, EVP_sha256(), seen.data(), &length) == 1 &&
                          length == seen.size();
    X509_free(certificate);
    if (!digested)
        return transport("the pool sent no usable certificate");
    // Compared before the stream is handed out, so no pool data is written to a peer with the
    // wrong certificate.
    if (tls.pin && *tls.pin != seen) {
        return make_error("TLS certificate of " + host +
                              " does not match --tls-fingerprint: the pool's certificate is " +
                              fingerprint_text(seen) + ", the pin is " + fingerprint_text(*tls.pin),
                          ErrorKind::Configuration);
    }
    log::pool().info("🔒 TLS connection: {} | certificate SHA-256: {}{}", SSL_get_version(ssl.get()),
                     fingerprint_text(seen), tls.pin ? " (pinned)" : "");
    // From here the stream's destructor frees the SSL object. Before this, `ssl` frees it and
    // `stream` closes the socket, in that order, because locals are destroyed in reverse.
    stream->ssl_ = ssl.release();
    return stream;
}

Result<std::unique_ptr<PoolStream>> PoolStream::accept_tls(int fd, SSL_CTX* context,
                                                           Clock::time_point deadline) {
    ignore_sigpipe();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
        return make_error("Cannot set up TLS: " + ssl_error_text(SSL_ERROR_SSL, 0));
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_accept(ssl.get());
        if (rc == 1)
            break;
        const int saved_errno = errno;
        const int error = SSL_get_error(ssl.get(), rc);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            return make_error("TLS handshake failed: " + ssl_error_text(error, saved_errno),
                              ErrorKind::Transport);
        }
        const milliseconds left = until(deadline);
        if (left.count() == 0)
            return make_error("TLS handshake timed out", ErrorKind::Transport);
        if (!wait_for(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                      std::min(left, kTlsSlice))) {
            return make_error("TLS handshake failed: " + os_error_text(errno),
                              ErrorKind::Transport);
        }
    }
    // Built after the handshake has succeeded, unlike in `handshake`: a stream made earlier would
    // close the caller's descriptor on failure.
    auto stream = std::make_unique<PoolStream>(fd);
    stream->ssl_ = ssl.release();
    return stream;
}

PoolStream::ReadStatus PoolStream::read_some(std::span<char> buffer, std::size_t& got,
                                             milliseconds wait, std::string& error) {
    got = 0;
    // Fixed once, so that interrupted polls and false wake-ups use up the same `wait` instead of
    // starting it again.
    const auto deadline = Clock::now() + wait;
    for (;;) {
        short events = POLLIN;
        if (ssl_ == nullptr) {
            const milliseconds left = until(deadline);
            pollfd waiter{fd_, POLLIN, 0};
            const int ready =
                left.count() == 0 ? 0 : ::poll(&waiter, 1, static_cast<int>(left.count()));
            if (ready == 0)
                return ReadStatus::Idle;
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                error = os_error_text(errno);
                return ReadStatus::Error;
            }
            // MSG_DONTWAIT keeps the call from blocking even on a blocking socket if the data poll
            // announced is gone; the loop then polls again for the time left.
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                    continue;
                error = os_error_text(errno);
                return ReadStatus::Error;
            }
            if (n == 0)
                return ReadStatus::End;
            got = static_cast<std::size_t>(n);
            return ReadStatus::Data;
        }
        {
            // The lock ends with this block, before the wait below; holding it while waiting would
            // stall writers for up to a slice.
            std::lock_guard lock(ssl_mutex_);
            ERR_clear_error();
            errno = 0;
            const int rc = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
            if (rc == 1)
                return ReadStatus::Data;
            const int saved_errno = errno;
            const int ssl_error = SSL_get_error(ssl_, rc);
            if (ssl_error == SSL_ERROR_ZERO_RETURN)
                return ReadStatus::End;
            // A TLS read may have to send protocol data first, so the wait must then be for room
            // to write.
            if (ssl_error == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else if (ssl_error != SSL_ERROR_WANT_READ) {
                // A pool that closes without a TLS goodbye, or a connection
                // shut down here, ends the stream like a plain close.
                if (ERR_peek_error() == 0 && saved_errno == 0)
                    return ReadStatus::End;
                // Some OpenSSL versions report a missing TLS goodbye as a queued error instead of
                // a bare failure. The entry is peeked at, so that `ssl_error_text` can still fetch
                // it if the reason is a different one.
                const auto reason = ERR_GET_REASON(ERR_peek_error());
                if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                    ERR_clear_error();
                    return ReadStatus::End;
                }
                error = ssl_error_text(ssl_error, saved_errno);
                return ReadStatus::Error;
            }
        }
        // Checked after the read attempt, so data OpenSSL already holds is delivered even when no
        // time is left.
        const milliseconds left = until(deadline);
        if (left.count() == 0)
            return ReadStatus::Idle;
        if (!wait_for(fd_, events, std::min(left, kTlsSlice))) {
            error = os_error_text(errno);
            return ReadStatus::Error;
        }
    }
}

std::optional<WriteFailure> PoolStream::write_all(std::string_view data, Clock::time_point deadline,
                                                  milliseconds limit) {
    // Empty data succeeds at once. The deadline is checked when the connection cannot take more,
    // not after each piece: writes that keep making progress go on.
    while (!data.empty()) {
        short events = POLLOUT;
        if (ssl_ == nullptr) {
            const ssize_t written =
                ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written > 0) {
                data.remove_prefix(static_cast<std::size_t>(written));
                continue;
            }
            if (written == 0)
                return WriteFailure{"wrote zero bytes"};
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return WriteFailure{os_error_text(errno)};
        } else {
            std::lock_guard lock(ssl_mutex_);
            ERR_clear_error();
            errno = 0;
            std::size_t written = 0;
            // OpenSSL requires a write that would block to be repeated with the same data. `data`
            // is trimmed on success alone, so the next pass offers the same bytes.
            const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
            if (rc == 1) {
                data.remove_prefix(written);
                continue;
            }
            const int saved_errno = errno;
            const int ssl_error = SSL_get_error(ssl_, rc);
            if (ssl_error == SSL_ERROR_WANT_READ)
                events = POLLIN;
            else if (ssl_error != SSL_ERROR_WANT_WRITE)
                return WriteFailure{ssl_error_text(ssl_error, saved_errno)};
        }
        const milliseconds left = until(deadline);
        // `limit` just words the message; `deadline` is what bounds the write. The flag lets
        // callers tell a timeout from a broken connection.
        if (left.count() == 0)
            return WriteFailure{"write timed out after " + seconds_text(limit), true};
        // A plain socket's state is fully visible to poll, so one wait may use all the time left.
        if (!wait_for(fd_, events, ssl_ == nullptr ? left : std::min(left, kTlsSlice)))
            return WriteFailure{os_error_text(errno)};
    }
    return std::nullopt;
}

}  // namespace zol
