/*
 * Drives StratumClient over loopback sockets against a pool in the same process and checks
 * requests, replies, pushed jobs, time limits and the kind of each failure. What the client reads
 * goes two ways: a reply to the caller waiting on its id, a job to the receiver that start_reader
 * returns. Many tests open a Session and then replace the pool's responder to bend its answers;
 * DeafPool stands in where nothing may be read. Tests of log text add a sink to the shared pool
 * logger before the session and remove it once the session is gone.
 */
#include "pool/stratum_client.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "pow/cryptonight_engine.hpp"
#include "support/loopback_listener.hpp"
#include "testpool/test_pool.hpp"
#include "utils/log.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testpool::ReceivedRequest;
using testpool::TestPool;
using testpool::TestPoolOptions;

// Tests that compare whole request lists or count jobs rely on these settings: no job turns up
// that the test did not push, and made-up hashes are not recomputed.
TestPoolOptions quiet_pool() {
    TestPoolOptions options;
    options.job_period = 0ms;
    options.verify_shares = false;
    options.log_activity = false;
    return options;
}

// A started test pool and a client connected to it with its reader running.
struct Session {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. The pool is started first, as its port is needed to connect.
    explicit Session(TestPoolOptions options = quiet_pool(), StratumTimings timings = {})
        : pool(options) {
        EXPECT_TRUE(pool.start());
        auto connected = StratumClient::connect("127.0.0.1", pool.port(), "rig1", timings);
        EXPECT_TRUE(connected) << connected.error().message;
        client = std::move(connected).value();
        jobs = client->start_reader();
    }

    // The limit turns a job that never comes into a failed check instead of a test that hangs.
    std::optional<StratumJob> next_job() { return jobs.receive_for(5s); }

    // Members are destroyed in reverse order, so the session lets go of the receiver and the
    // client while the pool still exists.
    TestPool pool;
    std::shared_ptr<StratumClient> client;
    JobReceiver jobs;
};

// Both arguments are raw JSON text: "1" and "x":1 give {"id":1,"x":1}. The line end is left to the
// caller, which lets a test choose how the line is framed.
std::string reply_text(const std::string& id, const std::string& rest) {
    return R"({"id":)" + id + "," + rest + "}";
}

TEST(StratumClient, LoginGivesTheFirstJobAndNumbersRequests) {
    Session s;
    // Taken before the login, to be compared with the job that the login returns.
    const json pool_job = s.pool.current_job();
    auto job = s.client->login("WALLET");
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->job_id, pool_job["job_id"]);
    EXPECT_EQ(job->blob, pool_job["blob"]);
    EXPECT_EQ(job->height, pool_job["height"]);
    EXPECT_EQ(job->share_diff, 100u);
    EXPECT_TRUE(s.client->send_keepalive());

    // Verification is off, so the pool checks the form, the worker id and the
    // difficulty of the hash as given; zero meets any difficulty.
    const std::string hash(64, '0');
    EXPECT_TRUE(s.client->submit_share(job->job_id, 42, hash));
    // The job id is checked even with verification off.
    const auto rejected = s.client->submit_share("nope", 0, hash);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(
        rejected.error().message,
        R"(Share rejected: Object {"code": Number(-1), "message": String("Unknown job id")})");

    const auto requests = s.pool.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Ids count up from 1 in the order of sending. The login joins wallet and worker with a dot,
    // while a submit names the worker alone and writes nonce 42 as eight hex digits, 0000002a.
    EXPECT_EQ(requests[0].line, R"({"id":1,"method":"login","params":["WALLET.rig1"]})");
    EXPECT_EQ(requests[1].line, R"({"id":2,"method":"keepalive","params":[]})");
    EXPECT_EQ(requests[2].line, R"({"id":3,"method":"submit","params":["rig1",")" + job->job_id +
                                    R"(","0000002a",")" + hash + R"("]})");

    // Later jobs come through the channel.
    const json pushed = s.pool.push_job();
    const auto next = s.next_job();
    ASSERT_TRUE(next);
    // The first job in the channel is the pushed one: the login's job is handed over by login()
    // alone.
    EXPECT_EQ(next->job_id, pushed["job_id"]);
}

TEST(StratumClient, FramingVariantsDeliverRepliesAndJobs) {
    // Declared before the session so that it outlives the pool's serving thread.
    const std::string job = TestPool::make_job_object("jx", "0a", 5, 9).dump();
    Session s;
    // The returned text goes out as it is, so it brings its own line ends. Request 1 tests
    // splitting and merging, request 2 the noise before a reply.
    s.pool.set_responder([&](const ReceivedRequest& request) -> std::optional<std::string> {
        const std::string id = request.message["id"].dump();
        const std::string reply = reply_text(id, R"("result":{"status":"OK"})");
        if (request.message["id"] == 1) {
            // Split over several writes, ending in CR LF, with a job merged after it.
            std::string line = reply + "\r\n" + R"({"method":"job","params":)" + job + "}\n";
            // The reply is 33 characters long and the cuts fall at 5 and 25, so both lie inside
            // it. The last piece holds the reply's end, CR LF and the whole job line.
            s.pool.send_raw(line.substr(0, 5));
            std::this_thread::sleep_for(20ms);
            s.pool.send_raw(line.substr(5, 20));
            std::this_thread::sleep_for(20ms);
            return line.substr(25);
        }
        // Blank lines, an unknown method and junk before the reply are skipped.
        return std::string("\n  \r\n{\"method\":\"mining.set\",\"params\":[]}\nnot json\n") +
               reply + "\n";
    });
    EXPECT_TRUE(s.client->send_keepalive());
    const auto pushed = s.next_job();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->job_id, "jx");
    EXPECT_TRUE(s.client->send_keepalive());
}

TEST(StratumClient, ConcurrentRequestsGetTheirOwnRepliesInAnyOrder) {
    Session s;
    s.pool.set_hold_replies(true);
    // A request blocks until its reply comes, so each one gets a thread of its own. Waiting for
    // the first to arrive before starting the second fixes the ids: the submit is 1, the keepalive
    // 2.
    auto first = std::async(std::launch::async,
                            [&] { return s.client->submit_share("bad", 1, std::string(64, 'b')); });
    ASSERT_TRUE(s.pool.wait_for_requests(1, 5s));
    auto second = std::async(std::launch::async, [&] { return s.client->send_keepalive(); });
    ASSERT_TRUE(s.pool.wait_for_requests(2, 5s));
    // A request can be recorded before its reply is held, and both replies must be there to be
    // released by index.
    while (s.pool.held_reply_count() < 2) {
        std::this_thread::sleep_for(1ms);
    }
    // Answer the later request first, then the earlier one twice: the
    // duplicate has nobody waiting and is dropped.
    const auto requests = s.pool.requests();
    const std::string first_reply = s.pool.default_reply(requests[0]);
    s.pool.release_held({1, 0});
    s.pool.send_raw(first_reply);
    EXPECT_TRUE(second.get());
    const auto rejected = first.get();
    ASSERT_FALSE(rejected);
    EXPECT_NE(rejected.error().message.find("Share rejected"), std::string::npos);
    // Replies must flow again, or the next keepalive would get none.
    s.pool.set_hold_replies(false);
    EXPECT_TRUE(s.client->send_keepalive());
    EXPECT_EQ(requests[0].message["id"], 1);
    EXPECT_EQ(requests[1].message["id"], 2);
}

TEST(StratumClient, SilentPoolTimesOutAndTheConnectionStaysUsable) {
    // The second value is the reply time-out; 200 ms keeps the wait for the silent pool short.
    Session s(quiet_pool(), StratumTimings{10'000ms, 200ms});
    // An empty string sends nothing, while nullopt leaves the request to the pool's usual reply.
    s.pool.set_responder([](const ReceivedRequest& request) -> std::optional<std::string> {
        if (request.message["id"] == 1) {
            return "";  // never answered
        }
        return std::nullopt;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto silent = s.client->send_keepalive();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, "Failed to receive response");
    // Far above the 200 ms, so a slow machine passes, but well below the other limit of 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // A late reply for the abandoned request is dropped; the next one works.
    s.pool.send_raw(R"({"id":1,"result":"late"})"
                    "\n");
    EXPECT_TRUE(s.client->send_keepalive());
}

TEST(StratumClient, ReaderEndFailsWaitingRequestsAtOnce) {
    // Three ways to end the reader: a closed connection, a byte 0xC3 that opens a two-byte UTF-8
    // sequence which 0x28 cannot continue, and a run of spaces ten bytes over the line limit with
    // no line end.
    const struct {
        const char* name;
        std::function<void(TestPool&)> end;
        bool job_channel_closes;
    } cases[] = {
        {"pool closes", [](TestPool& pool) { pool.close_connections(); }, true},
        {"invalid UTF-8", [](TestPool& pool) { pool.send_raw("{\"id\":9,\"x\":\"\xC3\x28\"}\n"); },
         true},
        {"overlong line",
         [](TestPool& pool) { pool.send_raw(std::string(kMaxStratumLineBytes + 10, ' ')); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply time-out is long: the failure must come from the reader's end.
        Session s(quiet_pool(), StratumTimings{10'000ms, 60'000ms});
        s.pool.set_responder([](const ReceivedRequest&) { return std::optional<std::string>(""); });
        auto waiting = std::async(std::launch::async, [&] { return s.client->send_keepalive(); });
        // The request has to be out and waiting before the connection ends; otherwise it could
        // fail while being sent, with a different message.
        ASSERT_TRUE(s.pool.wait_for_requests(1, 5s));
        const auto started = std::chrono::steady_clock::now();
        c.end(s.pool);
        const auto result = waiting.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Failed to receive response");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // An empty result alone could also mean that the time ran out; closed() tells the two
        // apart.
        EXPECT_FALSE(s.jobs.receive_for(5s));
        EXPECT_TRUE(s.jobs.closed());
    }
}

TEST(StratumClient, CloseEndsTheReaderAndLaterRequestsFail) {
    Session s;
    s.client->close();
    EXPECT_FALSE(s.jobs.receive_for(5s));
    EXPECT_TRUE(s.jobs.closed());
    const auto after = s.client->send_keepalive();
    ASSERT_FALSE(after);
    // rfind from position 0 tests for a prefix; the system's reason after it is left open.
    EXPECT_EQ(after.error().message.rfind("Failed to send request: ", 0), 0u)
        << after.error().message;
}

TEST(StratumClient, FailuresCarryTheirKind) {
    // A port nobody listens on: bind one, note it, close it.
    std::uint16_t free_port;
    {
        // The inner scope destroys the pool, which frees the port again before the client tries
        // it.
        TestPool pool(quiet_pool());
        ASSERT_TRUE(pool.start());
        free_port = pool.port();
    }
    auto refused = StratumClient::connect("127.0.0.1", free_port, "w");
    ASSERT_FALSE(refused);
    // 111 is ECONNREFUSED on Linux, so this text holds for that platform.
    EXPECT_EQ(refused.error().message,
              "Failed to connect to Stratum pool: Connection refused (os error 111)");
    EXPECT_EQ(refused.error().kind, ErrorKind::Transport);

    // Names under .invalid are reserved and never resolve. The kind still depends on whether the
    // machine can reach a resolver, so it is derived from the text below.
    auto unresolved = StratumClient::connect("no-such-host.invalid", 3333, "w");
    ASSERT_FALSE(unresolved);
    const std::string& text = unresolved.error().message;
    EXPECT_EQ(text.rfind("Failed to resolve address: failed to lookup address information: ", 0),
              0u)
        << text;
    // A resolver that cannot be reached now is retried; a name that does not
    // exist is a setting to mend.
    EXPECT_EQ(unresolved.error().kind, text.find("Temporary failure") != std::string::npos
                                           ? ErrorKind::Transport
                                           : ErrorKind::Configuration)
        << text;

    // The flag is set before the call. Nobody listens on the port either, yet the result is
    // Stopped and not Transport, so a stop wins over a refused connection.
    auto abandon = std::make_shared<std::atomic<bool>>(true);
    auto abandoned = StratumClient::connect("127.0.0.1", free_port, "w", {}, abandon);
    ASSERT_FALSE(abandoned);
    EXPECT_EQ(abandoned.error().kind, ErrorKind::Stopped);
}

TEST(StratumClient, LoginFailuresCarryTheirKind) {
    const struct {
        const char* name;
        // The pool is passed along so that an answer can also act on the connection, as the first
        // row does.
        std::function<std::optional<std::string>(TestPool&, const ReceivedRequest&)> answer;
        const char* message;
        ErrorKind kind;
    } cases[] = {
        {"closed right after reading the login",
         [](TestPool& pool, const ReceivedRequest&) {
             pool.close_connections();  // the responder runs without the pool's lock
             return std::optional<std::string>("");
         },
         "Failed to receive response", ErrorKind::Transport},
        {"error object",
         [](TestPool&, const ReceivedRequest& r) {
             return std::optional<std::string>(
                 reply_text(r.message["id"].dump(), R"("error":{"code":-1,"message":"Bad"})") +
                 "\n");
         },
         R"(Login failed: Object {"code": Number(-1), "message": String("Bad")})",
         ErrorKind::Refused},
        {"error object with control characters",
         [](TestPool&, const ReceivedRequest& r) {
             // The JSON escapes decode to a real line feed, an ESC and U+009B. The message
             // expected below has them escaped again, so a pool's text cannot start a log line or
             // steer a terminal.
             return std::optional<std::string>(
                 reply_text(r.message["id"].dump(),
                            R"("error":{"message":"Bad\nINFO forged\u001b[2J\u009b"})") +
                 "\n");
         },
         R"(Login failed: Object {"message": String("Bad\nINFO forged\u{1b}[2J\u{9b}")})",
         ErrorKind::Refused},
        {"no job",
         [](TestPool&, const ReceivedRequest& r) {
             return std::optional<std::string>(
                 reply_text(r.message["id"].dump(), R"("result":{"status":"OK"})") + "\n");
         },
         "Login response missing job data", ErrorKind::Protocol},
        {"neither result nor error",
         [](TestPool&, const ReceivedRequest& r) {
             return std::optional<std::string>(reply_text(r.message["id"].dump(), R"("x":1)") +
                                               "\n");
         },
         "Invalid login response", ErrorKind::Protocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a reply time-out of 60 s, a failure within 5 s must come from the pool's answer and
        // not from waiting.
        Session s(quiet_pool(), StratumTimings{10'000ms, 60'000ms});
        s.pool.set_responder([&](const ReceivedRequest& r) { return c.answer(s.pool, r); });
        const auto started = std::chrono::steady_clock::now();
        auto job = s.client->login("W");
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().message, c.message);
        EXPECT_EQ(job.error().kind, c.kind);
        // A login that failed for whatever reason in the table does not count as having had a job.
        EXPECT_FALSE(s.client->received_first_job());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        s.client->finish();
    }

    Session s;
    ASSERT_TRUE(s.client->login("W"));
    EXPECT_TRUE(s.client->received_first_job());
    // Requests cut short by the user's stop say so.
    s.client->close();
    const auto after = s.client->send_keepalive();
    ASSERT_FALSE(after);
    // The same call after a lost connection would be a matter for retrying; after close() the kind
    // says that the stop was wanted.
    EXPECT_EQ(after.error().kind, ErrorKind::Stopped);
}

TEST(StratumClient, SilentPoolEndsTheReaderAfterTheIdleLimit) {
    StratumTimings timings;
    timings.idle_limit = 300ms;
    // Keeps the last 16 formatted lines in memory; the pattern puts the level before the text,
    // which the check at the end relies on.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %v");
    // spdlog does not guard the list of sinks against threads that are logging, so it is changed
    // only while no session is open.
    log::pool().sinks().push_back(sink);
    {
        Session s(quiet_pool(), timings);
        ASSERT_TRUE(s.client->login("W"));
        // Lines keep the connection alive...
        for (int i = 0; i < 4; ++i) {
            // Four pauses of 150 ms last 600 ms, twice the idle limit, so the connection survives
            // only if each line received starts the count afresh.
            std::this_thread::sleep_for(150ms);
            s.pool.push_job();
            ASSERT_TRUE(s.next_job());
        }
        // ...silence ends it, and a request waiting on it fails.
        s.pool.set_responder([](const ReceivedRequest&) { return std::optional<std::string>(""); });
        const auto started = std::chrono::steady_clock::now();
        // Sending does not count as a sign of life: the request goes out, and the connection still
        // ends for want of a line from the pool.
        const auto waiting = s.client->send_keepalive();
        EXPECT_FALSE(waiting);
        EXPECT_FALSE(s.jobs.receive_for(5s));
        EXPECT_TRUE(s.jobs.closed());
        const auto took = std::chrono::steady_clock::now() - started;
        // The idle time runs from the last line received, a little before `started`, so the wait
        // seen here can be slightly under 300 ms.
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 3s);
    }
    log::pool().sinks().pop_back();
    std::string text;
    for (const auto& line : sink->last_formatted())
        text += line;
    EXPECT_NE(text.find("warning No line from Stratum pool for 0.3 seconds; connection considered "
                        "lost"),
              std::string::npos)
        << text;
}

// A listening socket whose connections are accepted and never read.
class DeafPool {
  public:
    // Called in the body because port_ is filled by this call. In the initializer list it would
    // run before port_ gets its default of 0, which would then wipe the port.
    DeafPool() { listener_ = test::small_window_listener(4, port_); }
    ~DeafPool() {
        // -1 means that no connection was ever accepted.
        if (accepted_ >= 0)
            ::close(accepted_);
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Blocks until a client connects. Meant for one connection per object, since only the last
    // descriptor is kept and closed.
    void accept() { accepted_ = ::accept(listener_, nullptr, nullptr); }
    // Accepts a connection and answers it with `bytes` (nothing: silence).
    void accept_and_write(const std::string& bytes) {
        accept();
        if (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a client that has gone into an error return; without
            // it SIGPIPE would end the whole test process.
            EXPECT_EQ(::send(accepted_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(bytes.size()));
        }
    }

  private:
    int listener_ = -1;
    int accepted_ = -1;
    std::uint16_t port_ = 0;
};

// A TLS handshake that meets something other than TLS, or nothing, fails as
// a connection failure (retried), never as success or a configuration error.
TEST(StratumClient, ATlsHandshakeWithoutTlsIsATransportError) {
    // The message is compared as a prefix, so the TLS library's own wording after "failed: " is
    // left open in the first row.
    const struct {
        std::string answer;
        std::string message;
    } cases[] = {
        {"HTTP/1.1 400 Bad Request\r\n\r\n", "TLS handshake with 127.0.0.1 failed: "},
        {"", "TLS handshake with 127.0.0.1 failed: timed out"},
    };
    for (const auto& c : cases) {
        DeafPool pool;
        StratumTimings timings;
        // Ends the silent row, where no byte ever comes to make the handshake fail.
        timings.connect_timeout = 500ms;
        StratumOptions options;
        options.tls.enabled = true;
        // The handshake waits for the peer, so connecting runs in a second thread while this one
        // accepts and answers.
        auto connecting = std::async(std::launch::async, [&] {
            return StratumClient::connect("127.0.0.1", pool.port(), "rig1", timings, nullptr,
                                          options);
        });
        pool.accept_and_write(c.answer);
        const auto connected = connecting.get();
        ASSERT_FALSE(connected) << c.answer;
        EXPECT_EQ(connected.error().kind, ErrorKind::Transport);
        EXPECT_EQ(connected.error().message.rfind(c.message, 0), 0u) << connected.error().message;
    }
}

TEST(StratumClient, APoolThatStopsReadingLosesTheConnectionWithinTheWriteLimit) {
    DeafPool pool;
    StratumTimings timings;
    timings.write_timeout = 400ms;
    auto connected = StratumClient::connect("127.0.0.1", pool.port(), "rig1", timings);
    // This succeeds before accept() is called, because the kernel completes the TCP handshake for
    // a listening socket by itself.
    ASSERT_TRUE(connected) << connected.error().message;
    pool.accept();
    auto client = std::move(connected).value();
    JobReceiver jobs = client->start_reader();

    // Shares as a hashing thread sends them, until the buffers are full.
    const std::string big_job_id(256 * 1024, 'j');
    const auto started = std::chrono::steady_clock::now();
    Result<void> share;
    for (int i = 0; i < 100; ++i) {
        const auto one = std::chrono::steady_clock::now();
        share = client->submit_share(big_job_id, 1, std::string(64, '0'));
        // No share can succeed, as this pool never answers; only the reason for the failure is of
        // interest.
        ASSERT_FALSE(share);
        // No single call waits on the network for longer than the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - one, 1500ms);
        // The first write time-out is the event looked for. Going on would only meet a connection
        // already given up and overwrite the error checked below.
        if (share.error().message.find("write timed out") != std::string::npos)
            break;
    }
    EXPECT_EQ(share.error().message, "Failed to send request: write timed out after 0.4 seconds");
    EXPECT_EQ(share.error().kind, ErrorKind::Transport);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // The connection counts as lost: the reader ends and later requests fail at once.
    EXPECT_FALSE(jobs.receive_for(5s));
    EXPECT_TRUE(jobs.closed());
    const auto after = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->send_keepalive());
    // Less than a reply time-out would take: the client knows that the connection is lost and does
    // not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - after, 1s);
}

}  // namespace
}  // namespace zol

namespace zol {
namespace {

TEST(StratumClient, JobLinesShowTheDifficultyOnlyWhenItChanges) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%v");
    log::pool().sinks().push_back(sink);
    {
        Session s;
        ASSERT_TRUE(s.client->login("W"));
        // The login already gave a difficulty of 100, yet the first pushed job still shows it. The
        // second has the same value and leaves it out, and 250 brings it back.
        for (std::uint64_t diff : {100, 100, 250}) {
            s.pool.set_share_diff(diff);
            s.pool.push_job();
        }
        for (int i = 0; i < 3; ++i) {
            // Receiving all three makes sure that the client has handled them before the session
            // ends and the sink is removed.
            ASSERT_TRUE(s.next_job());
        }
    }
    log::pool().sinks().pop_back();
    std::vector<std::string> job_lines;
    for (const auto& line : sink->last_formatted()) {
        if (line.find("NEW JOB") != std::string::npos) {
            // The formatted line includes its line end, which is cut off here whether it is LF or
            // CR LF.
            job_lines.push_back(line.substr(0, line.find_last_not_of("\r\n") + 1));
        }
    }
    // The login's job has no such line: the pushes are job-2 to job-4.
    ASSERT_EQ(job_lines.size(), 3u);
    EXPECT_NE(job_lines[0].find("| Height: 1001 | Job ID: job-2 | 🎯 Difficulty: 100"),
              std::string::npos);
    EXPECT_EQ(job_lines[1].find("Difficulty"), std::string::npos) << job_lines[1];
    EXPECT_NE(job_lines[2].find("Job ID: job-4 | 🎯 Difficulty: 250"), std::string::npos);
}

TEST(StratumClient, JobIdsAreLoggedWithTheirControlCharactersEscaped) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%v");
    log::pool().sinks().push_back(sink);
    // A line feed followed by a false success message, then ESC [2J, the sequence that clears a
    // terminal.
    const std::string forged = "x\nINFO 💚 SHARE ACCEPTED | forged \x1b[2J";
    {
        Session s;
        ASSERT_TRUE(s.client->login("W"));  // the pool knows the connection now
        // dump() escapes the control characters, so the job stays one line on the wire and the
        // client decodes them back into the id.
        s.pool.send_raw(
            json{{"method", "job"},
                 {"params", TestPool::make_job_object(forged, std::string(152, 'a'), 7, 5)}}
                .dump() +
            "\n");
        const auto job = s.next_job();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->job_id, forged);  // the pool gets its id back as it was
    }
    log::pool().sinks().pop_back();
    std::string text;
    for (const auto& line : sink->last_formatted())
        text += line;
    // The line feed is shown as a backslash and n, the ESC as \x1b in four visible characters.
    EXPECT_NE(text.find("| Height: 5 | Job ID: x\\nINFO 💚 SHARE ACCEPTED | forged \\x1b[2J | "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // With a raw line feed in the log, the id could pass for a line of its own.
    EXPECT_EQ(text.find("\nINFO"), std::string::npos);
}

TEST(TestPool, VerifiesSharesWithTheEngine) {
    TestPoolOptions options = quiet_pool();
    options.verify_shares = true;
    options.share_diff = 1;  // every correct hash is a share
    Session s(options);
    auto job = s.client->login("W");
    ASSERT_TRUE(job);
    const CryptoNightEngine engine(10);
    auto blob = HashingBlob::from_hex(job->blob);
    ASSERT_TRUE(blob);
    // Nonce 7 is hashed here and submitted below; the pool recomputes the hash and has to reach
    // the same one.
    auto hash = engine.hash_blob(*blob, 7, job->height);
    ASSERT_TRUE(hash);
    const std::string hex = hash_to_hex(*hash);

    EXPECT_TRUE(s.client->submit_share(job->job_id, 7, hex));
    // Each row breaks one thing: nonce 7 sent again, the hash of nonce 7 under nonce 8, and a hash
    // of the right 64 characters whose last one is no hex digit.
    const struct {
        std::uint32_t nonce;
        std::string hash;
        std::string reason;
    } refused[] = {
        {7, hex, "Duplicate share"},
        {8, hex, "Hash mismatch"},
        {9, std::string(63, '0') + "G", "Invalid hash"},
    };
    for (const auto& r : refused) {
        const auto result = s.client->submit_share(job->job_id, r.nonce, r.hash);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find(r.reason), std::string::npos)
            << result.error().message;
    }
    const auto counts = s.pool.share_counts();
    EXPECT_EQ(counts.accepted, 1u);
    // A duplicate and a malformed hash count as rejected just as a wrong hash does.
    EXPECT_EQ(counts.rejected, 3u);
}

}  // namespace
}  // namespace zol
