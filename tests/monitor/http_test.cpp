// The HTTP endpoint: who may read it, what each request gets, input that
// must not hurt it, and metrics that Prometheus's own checker accepts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "monitor/http_access.hpp"
#include "monitor/http_server.hpp"
#include "monitor/metrics_text.hpp"
#include "monitor/telemetry.hpp"

namespace zol::monitor {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(HttpAccess, LoopbackAddresses) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true},    {"127.8.9.10", true},        {"::1", true},
        {"localhost", true},    {"::ffff:127.0.0.1", true},  {"0.0.0.0", false},
        {"::", false},          {"192.168.1.5", false},      {"128.0.0.1", false},
        {"example.org", false}, {"127.0.0.1.nip.io", false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(HttpAccess, BearerTokenMustMatchExactly) {
    struct Case {
        const char* header;
        bool allowed;
    };
    // Against the token s3cret, the refused headers are one character short, one character long, a
    // lower-case scheme, another scheme, no scheme at all, an empty token and an empty header. A
    // prefix match in either direction would let one of the first two through.
    const std::vector<Case> cases = {
        {"Bearer s3cret", true},   {"Bearer s3cre", false},
        {"Bearer s3cret2", false}, {"bearer s3cret", false},
        {"Basic s3cret", false},   {"s3cret", false},
        {"Bearer ", false},        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bearer_matches(c.header, "s3cret"), c.allowed) << c.header;
    // Comparing the header with "Bearer " plus the token would succeed here, since both sides are
    // "Bearer ". An empty token therefore has to be refused as a case of its own.
    EXPECT_FALSE(bearer_matches("Bearer ", "")) << "an empty token admits nobody";
}

// Fills a record with known events, and the tests below rely on the exact numbers: 1234 hashes,
// one reconnection, one share of each result and two measured latencies. Changing an event here
// means changing the expectations in the JSON and the metrics tests.
std::shared_ptr<Telemetry> busy_record() {
    auto t = std::make_shared<Telemetry>(RunFacts{"pool", 3, "9.9.9"});
    t->thread_started(0);
    t->batch_done(0, 1234);
    t->sample();
    // The quote and the backslash in the URL are deliberate: both have to be escaped in JSON
    // strings and in Prometheus label values, so the two outputs are tested on their escaping as
    // well.
    t->pool_connected("stratum+tcp://pool\"x\\y:3333", "stratum");
    t->pool_disconnected();
    // Connecting again after the disconnect is what makes the reconnection count 1; the first
    // connection does not add to it.
    t->pool_connected("stratum+tcp://pool\"x\\y:3333", "stratum");
    t->job_mined({77, 5000, "cryptonight/r"});
    t->share(ShareResult::Accepted, 40ms);
    t->share(ShareResult::Stale, 2s);
    // The false marks a share that got no answer. It counts as rejected, but its 5 s stay out of
    // the latency figures, which leaves the 40 ms and 2 s shares and a count of 2.
    t->share(ShareResult::Rejected, 5s, false);
    t->randomx_built("fast", 12.5);
    t->huge_pages(2, 3);
    return t;
}

struct Reply {
    // Stays at -1 when no HTTP response arrived, so a failed connection or a timeout can't be
    // mistaken for a real status.
    int status = -1;
    std::string body;
    std::string content_type;
};

// Sends one request over a client of its own, so no connection is reused between calls. A method
// other than GET, POST or DELETE goes out as HEAD, so a new method needs its own branch here.
Reply request(std::uint16_t port, const std::string& method, const std::string& path,
              const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    httplib::Result r = method == "GET"      ? client.Get(path.c_str(), headers)
                        : method == "POST"   ? client.Post(path.c_str(), headers, "x", "text/plain")
                        : method == "DELETE" ? client.Delete(path.c_str(), headers)
                                             : client.Head(path.c_str(), headers);
    if (!r)
        return {};
    return {r->status, r->body, r->get_header_value("Content-Type")};
}

TEST(HttpServer, ServesEachPathAndRefusesTheRest) {
    auto record = busy_record();
    auto server = HttpServer::start(HttpSettings{}, record);
    ASSERT_TRUE(server.ok()) << server.error().message;
    // The port is asked of the running server, so the test needs no fixed number that another
    // process might hold.
    const std::uint16_t port = (*server)->port();

    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* content_type;
        const char* body_part;
    };
    // An unknown path gives 404, while a known path with a wrong method gives 405. An empty
    // body_part matches any body, so those rows check only the status and the content type.
    const std::vector<Case> cases = {
        {"GET", "/metrics", 200, "text/plain; version=0.0.4", "zol_hashes_total 1234"},
        {"GET", "/api/summary", 200, "application/json", "\"hashes\":1234"},
        {"GET", "/", 200, "text/html", "api/summary"},
        {"HEAD", "/metrics", 200, "text/plain", ""},
        {"GET", "/missing", 404, "text/plain", "Not Found"},
        {"GET", "/metrics/../etc/passwd", 404, "text/plain", ""},
        {"POST", "/metrics", 405, "text/plain", "Method Not Allowed"},
        {"DELETE", "/", 405, "text/plain", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Reply r = request(port, c.method, c.path);
        EXPECT_EQ(r.status, c.status);
        // A substring match leaves room for parameters after the media type, such as a charset.
        EXPECT_THAT(r.content_type, HasSubstr(c.content_type));
        EXPECT_THAT(r.body, HasSubstr(c.body_part));
    }

    // Parsing throws on malformed JSON, which fails the test. The URL comparison below then shows
    // that the escaped quote and backslash come back unchanged.
    const auto summary = nlohmann::json::parse(request(port, "GET", "/api/summary").body);
    EXPECT_EQ(summary["mode"], "pool");
    EXPECT_EQ(summary["pool"]["reconnections"], 1);
    EXPECT_EQ(summary["pool"]["url"], "stratum+tcp://pool\"x\\y:3333");
    EXPECT_EQ(summary["shares"]["accepted"], 1);
    EXPECT_EQ(summary["shares"]["stale"], 1);
    EXPECT_EQ(summary["shares"]["rejected"], 1);
    EXPECT_EQ(summary["shares"]["latency"]["count"], 2) << "an unanswered share has no latency";
    EXPECT_EQ(summary["job"]["height"], 77);
    EXPECT_EQ(summary["randomx"]["mode"], "fast");
    // Only thread 0 was started in the record, so the list has one entry.
    EXPECT_EQ(summary["threads"].size(), 1u);
}

TEST(HttpServer, TokenGuardsEveryPath) {
    HttpSettings settings;
    settings.token = "s3cret";
    auto server = HttpServer::start(settings, busy_record());
    ASSERT_TRUE(server.ok());
    const std::uint16_t port = (*server)->port();
    // The token has to be checked before the path and the method: otherwise /missing would answer
    // 404 and a POST 405, telling a caller without the token which paths exist.
    for (const char* path : {"/", "/metrics", "/api/summary", "/missing"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(request(port, "GET", path).status, 401);
        EXPECT_EQ(request(port, "GET", path, {{"Authorization", "Bearer wrong"}}).status, 401);
        EXPECT_EQ(request(port, "POST", path).status, 401) << "no hint before the token";
    }
    EXPECT_EQ(request(port, "GET", "/metrics", {{"Authorization", "Bearer s3cret"}}).status, 200);
}

TEST(HttpServer, APortInUseIsAStartError) {
    auto first = HttpServer::start(HttpSettings{}, busy_record());
    ASSERT_TRUE(first.ok());
    HttpSettings same;
    // The first server stays alive until the test ends, so its port is still taken when the second
    // one tries to bind it.
    same.port = (*first)->port();
    auto second = HttpServer::start(same, busy_record());
    ASSERT_FALSE(second.ok());
    EXPECT_THAT(second.error().message,
                HasSubstr("Cannot serve HTTP on 127.0.0.1:" + std::to_string(same.port)));
}

// A connection to the server, or -1. `wait`: false starts the connection
// without waiting for the server to accept it.
int connect_to(std::uint16_t port, bool wait = true) {
    // SOCK_NONBLOCK makes connect return at once with EINPROGRESS, which the check below accepts
    // only when wait is false. A failed socket call also ends in -1, because connect then fails on
    // the bad descriptor.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        (wait || errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    // Limits each recv to 10 s, so a server that never closes the connection makes a test fail
    // instead of hang.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Reads until the server closes the connection (or 10 s pass).
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    // recv gives 0 when the peer closes and -1 on an error or a timeout. Both end the loop, and
    // whatever arrived before is returned.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

TEST(HttpServer, BadClientsAreCutOffAndOthersStillServed) {
    HttpSettings settings;
    // A short timeout keeps the unfinished request below quick: the server should give up after
    // about 1 s, well inside the 5 s the test allows.
    settings.read_timeout = 1s;
    auto server = HttpServer::start(settings, busy_record());
    ASSERT_TRUE(server.ok());
    const std::uint16_t port = (*server)->port();

    // Headers longer than the library takes, and a request line of garbage.
    for (const std::string& raw :
         {"GET /metrics HTTP/1.1\r\nX-Long: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
          std::string("\x01\x02 nonsense \xff\r\n\r\n")}) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        const std::string reply = read_all(fd);
        ::close(fd);
        // An empty reply is accepted because the server may drop the connection without answering.
        // What matters is that any answer is a refusal and, as checked next, never a 200.
        EXPECT_THAT(reply, testing::AnyOf(testing::IsEmpty(), HasSubstr(" 400 "),
                                          HasSubstr(" 414 "), HasSubstr(" 431 ")));
        EXPECT_THAT(reply, testing::Not(HasSubstr(" 200 ")));
    }

    // A client that starts a request and never finishes it is cut off.
    const int slow = connect_to(port);
    ASSERT_GE(slow, 0);
    ::send(slow, "GET /metr", 9, MSG_NOSIGNAL);
    const auto began = std::chrono::steady_clock::now();
    read_all(slow);
    ::close(slow);
    // read_all would also return after its own 10 s limit, but that would break this 5 s bound, so
    // passing means the server ended the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

    // Many idle connections at once: the server holds a bounded number and
    // answers again once they are gone.
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        // Connecting without waiting matters here: once the server stops accepting, a blocking
        // connect could hold up the loop.
        const int fd = connect_to(port, false);
        if (fd >= 0)
            idle.push_back(fd);
    }
    for (int fd : idle)
        ::close(fd);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(request(port, "GET", "/metrics").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(MetricsText, PassesPromtool) {
    const std::string text = metrics_text(busy_record()->snapshot());
    EXPECT_THAT(text, HasSubstr("zol_pool_info{url=\"stratum+tcp://pool\\\"x\\\\y:3333\","
                                "dialect=\"stratum\"} 1"));
    EXPECT_THAT(text, HasSubstr("zol_shares_total{result=\"stale\"} 1"));
    // Of the two measured shares only the 40 ms one fits under 0.05 s; the 2 s one appears in the
    // total count of 2.
    EXPECT_THAT(text, HasSubstr("zol_share_latency_seconds_bucket{le=\"0.05\"} 1"));
    EXPECT_THAT(text, HasSubstr("zol_share_latency_seconds_count 2"));
    EXPECT_THAT(text, HasSubstr("zol_pool_reconnections_total 1"));

    const std::string path = testing::TempDir() + "zol_metrics.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool reads it.
    std::ofstream(path) << text;
    // Standard error is merged into the pipe, so messages written there also reach the output that
    // must be empty.
    const std::string command = "promtool check metrics < " + path + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    const int status = ::pclose(pipe);
    // The shell exits with 127 when it can't find a command, which separates a missing tool from
    // rejected metrics.
    ASSERT_NE(WEXITSTATUS(status), 127) << "promtool is missing (Debian package prometheus)";
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "") << "no lint findings";
}

}  // namespace
}  // namespace zol::monitor
