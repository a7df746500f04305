/*
 * Runs one pool connection: connect resolves, dials and optionally adds TLS, a reader thread cuts
 * the stream into lines, and calling threads send requests and block for the replies. Requests
 * pass through exchange, which files a channel sender under a new number in Shared, writes the
 * line and waits until reader_loop meets that number in a reply. Jobs travel on a second channel,
 * returned by start_reader, which has to run before the first request. login comes before shares
 * and keep-alives, since they carry its session id. close, finish and the destructor shut the
 * stream down, which unblocks the reader.
 */
#include "pool/stratum_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "pool/io_support.hpp"
#include "utils/color.hpp"
#include "utils/log.hpp"
#include "utils/peer_text.hpp"
#include "utils/utf8.hpp"

namespace zol {

struct StratumClient::Shared {
    // Guards pending and reader_done together, so that a request is either filed before the
    // reader's final clear or sees that the reader has ended.
    std::mutex mutex;
    // Keyed by request number. exchange adds an entry; the reader removes it on the reply,
    // exchange itself on a failed write or a time-out.
    std::map<std::uint64_t, ChannelSender<StratumResponse>> pending;
    bool reader_done = false;  // no reply will be delivered any more
    // Set by `finish`: the run is over and the reader ends without a word.
    std::atomic<bool> ending_quietly{false};
};

namespace {

using color::Color;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest single wait of a connection attempt, so that it sees `abandon`.
constexpr milliseconds kAbandonPoll{20};

using io::os_error_text;
using io::seconds_text;
using io::until;

// Lets the kernel notice a dead peer on an idle connection as well, and keeps
// the send buffer small: requests are short lines, and a pool that stops
// reading then shows as a write that cannot complete instead of megabytes
// queued for it.
void set_socket_options(int fd) {
    const int send_buffer = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    // A silent peer is probed after 60 s and given up after 3 unanswered probes 10 s apart, so
    // after about 90 s.
    const int on = 1, idle_secs = 60, interval_secs = 10, probes = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_secs, sizeof idle_secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_secs, sizeof interval_secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// A null pointer means that the attempt cannot be abandoned.
bool abandoned(const std::shared_ptr<const std::atomic<bool>>& abandon) {
    return abandon && abandon->load();
}

// Owns the socket while connect can still return early, so that each of those returns closes it. A
// negative value means nothing is owned, after a failed socket call as well as after release.
class FdGuard {
  public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Connects `fd` (non-blocking) to `address` within `timeout`, then makes it
// blocking again. Returns an error text on failure; nothing but an empty text
// when `abandon` was set.
std::optional<std::string> connect_within(int fd, const addrinfo& address,
                                          std::chrono::milliseconds timeout,
                                          const std::shared_ptr<const std::atomic<bool>>& abandon) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
        if (errno != EINPROGRESS) {
            return os_error_text(errno);
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pollfd waiter{fd, POLLOUT, 0};
        for (;;) {
            if (abandoned(abandon)) {
                return std::string();
            }
            // Measured against a fixed deadline, so short polls and signals do not extend the
            // limit. The cast drops fractions, so less than 1 ms left counts as timed out.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::string("connection timed out");
            }
            // Sleeps for at most 20 ms at a time: with 10 s left it polls for 20 ms, with 7 ms
            // left for 7 ms. A result of 0 or an interrupted poll goes round again.
            const int ready =
                ::poll(&waiter, 1, static_cast<int>(std::min(left, kAbandonPoll).count()));
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                return os_error_text(errno);
            }
        }
        // Poll only tells that the attempt is over, not that it succeeded; the outcome is in
        // SO_ERROR.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return os_error_text(errno);
        }
        if (error != 0) {
            return os_error_text(error);
        }
        if ((waiter.revents & POLLHUP) != 0) {
            return std::string("no error set after POLLHUP");
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return os_error_text(errno);
    }
    return std::nullopt;
}

// Line reader over the connection's stream with an 8192-byte buffer.
class LineReader {
  public:
    explicit LineReader(PoolStream& stream) : stream_(stream), buffer_(8192) {}

    enum class Status { Line, End, Error, Idle };

    // Reads one line up to and including its line feed (or the last bytes
    // before the end of the stream). On Error, `line` holds the error text;
    // Idle when the line is not complete after `idle_limit`.
    Status read_line(std::string& line, milliseconds idle_limit) {
        line.clear();
        // The limit covers the whole line, not each read, so a pool that trickles bytes without
        // ever sending a line feed still runs into Idle.
        const auto deadline = Clock::now() + idle_limit;
        for (;;) {
            const char* begin = buffer_.data() + start_;
            const char* end = buffer_.data() + end_;
            const char* feed = std::find(begin, end, '\n');
            if (feed != end) {
                // Bytes after the feed stay between start_ and end_ for the next call. If one read
                // brings two lines, the second is returned without touching the stream.
                line.append(begin, feed + 1);
                start_ += static_cast<std::size_t>(feed + 1 - begin);
                // The feed itself does not count: 1048576 bytes plus the feed still pass, one byte
                // more fails.
                if (line.size() - 1 > kMaxStratumLineBytes) {
                    return too_long(line);
                }
                return Status::Line;
            }
            // No feed in the buffer: its bytes move into `line`, which collects the pieces across
            // reads, and the whole buffer is free for the next read.
            line.append(begin, end);
            start_ = end_ = 0;
            // Checked on each round, so an endless line cannot grow the string by more than one
            // buffer beyond the limit.
            if (line.size() > kMaxStratumLineBytes) {
                return too_long(line);
            }
            std::size_t got = 0;
            std::string error;
            switch (stream_.read_some(buffer_, got, until(deadline), error)) {
                case PoolStream::ReadStatus::Idle:
                    return Status::Idle;
                case PoolStream::ReadStatus::Error:
                    line = std::move(error);
                    return Status::Error;
                case PoolStream::ReadStatus::End:
                    // Final bytes without a feed still count as a line. Only an end with nothing
                    // collected is reported as End.
                    return line.empty() ? Status::End : Status::Line;
                case PoolStream::ReadStatus::Data:
                    end_ = got;
                    break;
            }
        }
    }

  private:
    static Status too_long(std::string& line) {
        line = fmt::format("line longer than {} bytes without a line feed", kMaxStratumLineBytes);
        return Status::Error;
    }

    PoolStream& stream_;
    std::vector<char> buffer_;
    // The unread bytes of buffer_ are those from start_ up to, not including, end_.
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Body of the reader thread. It holds its own references to the stream and to Shared and never
// touches the client object. Every exit from the loop is a break, so that the cleanup at the
// bottom fails the requests still waiting.
void reader_loop(std::shared_ptr<PoolStream> stream, std::shared_ptr<StratumClient::Shared> shared,
                 ChannelSender<StratumJob> jobs, milliseconds idle_limit,
                 const StratumCodec* codec) {
    LineReader reader(*stream);
    std::uint64_t last_share_diff = 0;
    bool have_last_job = false;
    std::string line;
    for (;;) {
        const auto status = reader.read_line(line, idle_limit);
        if (status == LineReader::Status::Idle) {
            // Open but silent: the pool host is gone or the path to it broke.
            log::pool().warn("No line from Stratum pool for {}; connection considered lost",
                             seconds_text(idle_limit));
            break;
        }
        // After finish, an error or end of stream is expected and goes unreported. A complete line
        // that was already received is still handled.
        if (status != LineReader::Status::Line && shared->ending_quietly.load()) {
            break;
        }
        if (status == LineReader::Status::Line && !utf8::valid(line)) {
            log::pool().error("Error reading from Stratum: stream did not contain valid UTF-8");
            break;
        }
        if (status == LineReader::Status::Error) {
            log::pool().error("Error reading from Stratum: {}", line);
            break;
        }
        if (status == LineReader::Status::End) {
            log::pool().warn("Stratum connection closed");
            break;
        }
        auto classified = codec->classify(line);
        if (auto* reply = std::get_if<StratumResponse>(&classified)) {
            std::lock_guard lock(shared->mutex);
            // Lookup, send and erase happen under one lock, which exchange relies on when it gives
            // up. A reply whose request has timed out finds no entry and is dropped.
            const auto entry = shared->pending.find(*reply->id);
            if (entry != shared->pending.end()) {
                entry->second.send(std::move(*reply));
                shared->pending.erase(entry);
            }
            continue;
        }
        if (auto* refused = std::get_if<RefusedJob>(&classified)) {
            log::pool().warn("Ignoring job {}: {}; mining continues with the previous job",
                             escape_control(refused->job_id), refused->reason);
            continue;
        }
        auto* job = std::get_if<StratumJob>(&classified);
        // Lines that are neither a reply nor a job are skipped without ending the connection.
        if (job == nullptr) {
            continue;
        }
        const std::string label = color::paint("NEW JOB", Color::BrightYellow, true);
        const std::string job_id = escape_control(job->job_id);
        // The difficulty is logged for the first job and then only when it changes: for 1000,
        // 1000, 5000 it appears with the first and the third job.
        if (have_last_job && job->share_diff == last_share_diff) {
            log::pool().info("⚡ {} | Height: {} | Job ID: {}", label, job->height, job_id);
        } else {
            log::pool().info("⚡ {} | Height: {} | Job ID: {} | 🎯 Difficulty: {}", label,
                             job->height, job_id, job->share_diff);
            last_share_diff = job->share_diff;
        }
        // A failed send ends the reader, because the jobs can no longer be delivered.
        if (!jobs.send(std::move(*job))) {
            break;
        }
        have_last_job = true;
    }
    // Requests still waiting will get no reply: fail them now.
    std::lock_guard lock(shared->mutex);
    // Set under the same lock as the clear, so no request can be filed afterwards and then wait
    // for nobody. Clearing destroys the senders, which wakes the waiting requests with no reply.
    shared->reader_done = true;
    shared->pending.clear();
}

}  // namespace

StratumClient::StratumClient(std::string worker_id, std::shared_ptr<PoolStream> stream,
                             StratumTimings timings, PoolDialect dialect)
    : worker_id_(std::move(worker_id)),
      timings_(timings),
      codec_(&codec_for(dialect)),
      stream_(std::move(stream)),
      shared_(std::make_shared<Shared>()) {}

StratumClient::~StratumClient() {
    // The shutdown has to come first: it makes a blocked read return, whereas a join alone would
    // wait for as long as the pool keeps the connection alive.
    stream_->shutdown();
    if (reader_.joinable()) {
        reader_.join();
    }
}

Result<std::shared_ptr<StratumClient>> StratumClient::connect(
    const std::string& host, std::uint16_t port, std::string worker_id, StratumTimings timings,
    std::shared_ptr<const std::atomic<bool>> abandon, StratumOptions options) {
    const auto stopped = [] {
        return make_error("Connection attempt stopped", ErrorKind::Stopped);
    };
    log::pool().info("Connecting to Stratum pool at {}:{}...", host, port);
    addrinfo hints{};
    // Accepts IPv4 and IPv6 addresses alike.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        // With EAI_SYSTEM the real cause is in errno; the other codes have their own texts.
        const std::string text =
            rc == EAI_SYSTEM
                ? os_error_text(errno)
                : std::string("failed to lookup address information: ") + ::gai_strerror(rc);
        // A name that does not exist is a setting to mend; a resolver that
        // cannot answer now may answer later.
        const bool no_such_name = rc == EAI_NONAME || rc == EAI_SERVICE || rc == EAI_FAMILY ||
                                  rc == EAI_SOCKTYPE || rc == EAI_BADFLAGS;
        return make_error("Failed to resolve address: " + text,
                          no_such_name ? ErrorKind::Configuration : ErrorKind::Transport);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    if (found == nullptr) {
        return make_error("No addresses found for host", ErrorKind::Configuration);
    }
    if (abandoned(abandon)) {
        return stopped();
    }
    // Only the first address is tried.
    FdGuard socket_fd(
        ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket_fd.get() < 0) {
        return make_error("Failed to connect to Stratum pool: " + os_error_text(errno),
                          ErrorKind::Transport);
    }
    if (auto error = connect_within(socket_fd.get(), *found, timings.connect_timeout, abandon)) {
        // Tested before the error text is used, because an abandoned attempt returns an empty one.
        if (abandoned(abandon)) {
            return stopped();
        }
        return make_error("Failed to connect to Stratum pool: " + *error, ErrorKind::Transport);
    }
    // `abandon` may have been set just as the connection came up; this keeps such an attempt from
    // going on to the handshake or logging success.
    if (abandoned(abandon)) {
        return stopped();
    }
    set_socket_options(socket_fd.get());
    std::shared_ptr<PoolStream> stream;
    if (options.tls.enabled) {
        // The handshake runs on the non-blocking socket, within the connect limit.
        const int flags = ::fcntl(socket_fd.get(), F_GETFL);
        // connect_within left the socket blocking, so the flag has to be set again.
        if (flags < 0 || ::fcntl(socket_fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return make_error("Failed to connect to Stratum pool: " + os_error_text(errno),
                              ErrorKind::Transport);
        }
        // The limit starts anew here: with the default 10 s, connecting and the handshake may take
        // up to 20 s together.
        auto secured = PoolStream::handshake(socket_fd.release(), host, options.tls,
                                             Clock::now() + timings.connect_timeout, abandon);
        if (!secured) {
            return secured.take_error();
        }
        stream = std::move(secured).value();
    } else {
        stream = std::make_shared<PoolStream>(socket_fd.release());
    }
    log::pool().info("✓ Connected to Stratum pool");
    return std::make_shared<StratumClient>(std::move(worker_id), std::move(stream), timings,
                                           options.dialect);
}

JobReceiver StratumClient::start_reader() {
    auto [sender, receiver] = make_channel<StratumJob>();
    // finish takes the same lock, so it cannot look at reader_ while the thread is being assigned.
    std::lock_guard lock(reader_start_);
    if (reader_started_) {
        return JobReceiver{};  // already started
    }
    // Stays set even if the thread cannot be started, so a later call does not try again.
    reader_started_ = true;
    try {
        reader_ = std::thread(reader_loop, stream_, shared_, std::move(sender), timings_.idle_limit,
                              codec_);
    } catch (const std::system_error& error) {
        log::pool().error("Failed to start the Stratum reader thread: {}", error.what());
        std::lock_guard pending_lock(shared_->mutex);
        // Without a reader no reply can arrive; this makes requests fail after their write instead
        // of waiting out the reply time-out.
        shared_->reader_done = true;
    }
    return std::move(receiver);
}

// Returns false if the connection is still taken at the deadline. The caller then holds nothing
// and must not call release_writer.
bool StratumClient::acquire_writer(Deadline deadline) {
    std::unique_lock lock(writer_mutex_);
    if (!writer_free_.wait_until(lock, deadline, [this] { return !writing_; }))
        return false;
    writing_ = true;
    return true;
}

void StratumClient::release_writer() {
    {
        std::lock_guard lock(writer_mutex_);
        writing_ = false;
    }
    // One wake-up is enough, since only one waiter can take the connection. Notifying after the
    // unlock spares it from waking into a held mutex.
    writer_free_.notify_one();
}

// Picks the kind from closed_by_user_, so the same failure counts as Stopped after close and as
// Transport otherwise.
Error StratumClient::failure(std::string message) const {
    return make_error(std::move(message),
                      closed_by_user_.load() ? ErrorKind::Stopped : ErrorKind::Transport);
}

Result<StratumResponse> StratumClient::send_request(
    std::string_view method, nlohmann::json::array_t params,
    std::optional<std::chrono::milliseconds> reply_timeout) {
    return exchange([&](std::uint64_t id) { return encode_request(id, method, params); },
                    Clock::now() + timings_.write_timeout,
                    reply_timeout.value_or(timings_.reply_timeout), std::nullopt);
}

// Common path of all requests. The write has its own deadline; the reply wait starts after the
// write and lasts for reply_timeout, cut short by reply_deadline if there is one.
Result<StratumResponse> StratumClient::exchange(const Encoder& encode, Deadline write_deadline,
                                                std::chrono::milliseconds reply_timeout,
                                                std::optional<Deadline> reply_deadline) {
    const std::uint64_t id = next_id_.fetch_add(1);
    auto line = encode(id);
    // Nothing is filed yet, so a failed encoding needs no cleanup; its number is simply left
    // unused.
    if (!line) {
        return make_error("Failed to serialize request: " + line.error().message);
    }
    auto [sender, reply] = make_channel<StratumResponse>();
    bool reader_done;
    {
        // Filed before the line is written, because a fast reply could otherwise reach the reader
        // before its entry exists and be dropped.
        std::lock_guard lock(shared_->mutex);
        reader_done = shared_->reader_done;
        if (!reader_done) {
            shared_->pending.emplace(id, std::move(sender));
        }
    }
    const auto forget = [&] {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.erase(id);
    };
    {
        // The turn covers both the line and its line feed, so another request cannot land between
        // them. It ends with this block, before the reply wait, so several requests can be
        // awaiting replies at once.
        const bool writer = acquire_writer(write_deadline);
        struct Release {
            StratumClient* client;
            bool held;
            ~Release() {
                if (held)
                    client->release_writer();
            }
        } release{this, writer};
        std::optional<WriteFailure> error;
        const char* what = "Failed to send request: ";
        if (!writer) {
            // Another write holds the connection; it ends by its own deadline.
            error =
                WriteFailure{"write timed out after " + seconds_text(timings_.write_timeout), true};
        } else {
            error = stream_->write_all(*line, write_deadline, timings_.write_timeout);
            if (!error) {
                error = stream_->write_all("\n", write_deadline, timings_.write_timeout);
                what = "Failed to send newline: ";
            }
        }
        if (error) {
            forget();
            // Only a time-out of this thread's own write condemns the connection. Failing to get a
            // turn says nothing certain about the pool, and after close the stream is already shut
            // down.
            if (error->timed_out && writer && !closed_by_user_.load()) {
                // A pool that takes no data is as good as gone: the reader
                // ends, and with it the run, which reconnects.
                log::pool().warn("Stratum pool stopped reading: {}; connection considered lost",
                                 error->text);
                stream_->shutdown();
            }
            return failure(what + error->text);
        }
    }
    // Holds the state from before the write: no entry was filed then, so there is nothing to
    // forget or wait for.
    if (reader_done) {
        return failure("Failed to receive response");
    }
    if (reply_deadline) {
        // For a share with a 10 s deadline whose write took 4 s, the 60 s reply limit shrinks to
        // the remaining 6 s.
        reply_timeout = std::min(reply_timeout, until(*reply_deadline));
    }
    if (auto response = reply.receive_for(reply_timeout)) {
        return std::move(*response);
    }
    // Timed out or the reader ended. A reply may have slipped in between.
    forget();
    // This second look is final: the reader sends only while it finds the entry under the lock, so
    // once forget has returned nothing more can arrive.
    if (auto response = reply.try_receive()) {
        return std::move(*response);
    }
    return failure("Failed to receive response");
}

// Has to finish before other threads submit shares or keep-alives, because session_id_ is a plain
// string that they read without a lock.
Result<StratumJob> StratumClient::login(std::string_view wallet, std::string_view password) {
    log::pool().info("Logging in as worker: {}", worker_id_);
    const LoginParams params{std::string(wallet), worker_id_, std::string(password)};
    auto reply =
        exchange([&](std::uint64_t id) { return codec_->login_request(id, params); },
                 Clock::now() + timings_.write_timeout, timings_.reply_timeout, std::nullopt);
    if (!reply) {
        return reply.take_error();
    }
    const bool zolnet = codec_->dialect() == PoolDialect::Zolnet;
    if (zolnet) {
        // Stored before the reply is decoded, so the hint is available even when the login fails.
        speaks_standard_dialect_.store(suggests_standard_dialect(*reply));
    }
    auto login = codec_->login_reply(*reply);
    // For zolnet a result in the reply is enough for the success message, even if decoding it
    // failed and an error is returned below. The other dialect needs a usable login.
    if (zolnet ? reply->result.has_value() : login.ok()) {
        log::pool().info("✓ Login successful");
    }
    if (!login) {
        return login.take_error();
    }
    session_id_ = std::move(login->session_id);
    pool_nicehash_.store(login->nicehash);
    log::pool().info("{} | Height: {} | Job ID: {}",
                     color::paint("RECEIVED INITIAL JOB", Color::BrightBlue, true),
                     login->job.height, escape_control(login->job.job_id));
    // Stored last, so a thread that sees it set also sees the session id and the NiceHash flag.
    received_first_job_.store(true);
    return std::move(login->job);
}

Result<void> StratumClient::submit_share(std::string_view job_id, std::uint32_t nonce,
                                         std::string_view hash_hex) {
    // One deadline for the whole call: a hashing thread waits no longer.
    const Deadline deadline = Clock::now() + timings_.write_timeout;
    const ShareParams share{session_id_, worker_id_, job_id, nonce, hash_hex};
    // The same deadline limits the write and the reply, so slow writing leaves less time for the
    // answer.
    auto reply = exchange([&](std::uint64_t id) { return codec_->submit_request(id, share); },
                          deadline, timings_.reply_timeout, deadline);
    if (!reply) {
        return reply.take_error();
    }
    return codec_->submit_reply(*reply);
}

Result<void> StratumClient::send_keepalive() {
    auto reply =
        exchange([&](std::uint64_t id) { return codec_->keepalive_request(id, session_id_); },
                 Clock::now() + timings_.write_timeout, timings_.reply_timeout, std::nullopt);
    // An error here means that no reply came; what the pool answered is judged by the codec below.
    if (!reply) {
        return reply.take_error();
    }
    return codec_->keepalive_reply(*reply);
}

void StratumClient::close() {
    // Set before the shutdown, so that requests failing because of it are already reported as
    // Stopped.
    closed_by_user_.store(true);
    log::pool().debug("Shutting down Stratum client connection");
    // Not behind the writer lock: a write blocked on a pool that stopped
    // reading must not keep the connection from closing; the shutdown makes
    // that write fail.
    stream_->shutdown();
}

void StratumClient::finish() {
    // Set before the shutdown, so that the reader finds the flag when its read returns.
    // closed_by_user_ stays as it is, so requests cut off here fail as Transport unless close was
    // called.
    shared_->ending_quietly.store(true);
    stream_->shutdown();
    std::lock_guard lock(reader_start_);
    // A thread cannot join itself, so a call from the reader thread only shuts the connection
    // down.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) {
        reader_.join();
    }
}

}  // namespace zol
