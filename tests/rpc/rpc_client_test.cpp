// RpcClient against the scripted test node: request numbering and bytes,
// HTTP and transport failures, time-out, keep-alive and concurrent use.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_client.hpp"
#include "support/test_node.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;
using test::NodeReply;
using test::TestNode;

// Runtime::block_on needs a default-constructible result; Result has none.
template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> task) {
    // The task is taken by value and moved into the await, so it lives in this coroutine's frame
    // until it is done. The value is put into the optional on return.
    co_return co_await std::move(task);
}

// Blocks the calling thread until the task is done, which lets the tests read as plain sequential
// code. The dereference relies on wrapped() returning a filled optional whenever it returns at
// all; a failed RPC is a value too, a Result holding an error.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
    return *runtime.block_on(wrapped(std::move(task)));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Members are destroyed in reverse order, so the runtime goes before the node. Each test gets a
// new node, so the requests and connections it counts are its own.
class RpcClientTest : public ::testing::Test {
  protected:
    // Each call makes a new client, whose request ids start again at 1.
    std::shared_ptr<RpcClient> client(RpcClientOptions options = {}) {
        return RpcClient::create(node.url(), runtime, options);
    }

    TestNode node;
    Runtime runtime{2, 4};
};

TEST_F(RpcClientTest, NumbersRequestsAndSendsExactBodies) {
    auto c = client();
    auto info = run(runtime, c->get_info());
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info->height, 1000u);
    // The quote in the address must arrive escaped; put into the body as it stands, it would end
    // the JSON string early.
    auto tmpl = run(runtime, c->get_block_template("W.x\"1"));
    ASSERT_TRUE(tmpl.ok()) << tmpl.error().message;
    EXPECT_EQ(tmpl->major_version().value(), 7);
    auto submitted = run(runtime, c->submit_block("00ff"));
    ASSERT_TRUE(submitted.ok()) << submitted.error().message;
    EXPECT_EQ(submitted->status, "OK");
    ASSERT_TRUE(run(runtime, c->test_connection()).ok());

    auto requests = node.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Whole bodies are compared as text, so the order of the keys and the absence of spaces count,
    // as does the id being a string and not a number.
    EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":"1","method":"get_info","params":{}})");
    EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","id":"2","method":"get_block_template",)"
                                R"("params":{"wallet_address":"W.x\"1","reserve_size":60}})");
    EXPECT_EQ(requests[2].body,
              R"({"jsonrpc":"2.0","id":"3","method":"submit_block","params":["00ff"]})");
    // The node records the id as raw JSON, quotes included. That it is 4 shows that
    // test_connection() draws from the same counter as the other calls.
    EXPECT_EQ(requests[3].id, "\"4\"");
    for (const auto& r : requests)
        EXPECT_EQ(r.content_type, "application/json");
    // One kept-alive connection for all of them.
    EXPECT_EQ(node.connections_accepted(), 1u);
}

TEST_F(RpcClientTest, FailuresReachTheCallerAndTheClientStaysUsable) {
    struct Case {
        const char* name;
        NodeReply reply;
        std::string error;  // exact text, or a start when `prefix_only`
        bool prefix_only = false;
    };
    std::vector<Case> cases;
    // The match is exact, so it also proves that the body sent with an HTTP error stays out of the
    // message.
    cases.push_back({"401", NodeReply::raw("secret body", 401), "HTTP error: 401 Unauthorized"});
    cases.push_back(
        {"unknown status", NodeReply::status(599), "HTTP error: 599 <unknown status code>"});
    cases.push_back({"rpc error", NodeReply::error(-7, "Block not accepted"),
                     "RPC error -7: Block not accepted"});
    // A null result is reported as missing, not as a value that failed to decode.
    cases.push_back({"null result", NodeReply::with_result("null"), "No result in RPC response"});
    // Only the start is compared, as the rest is the parser's own wording.
    cases.push_back({"not JSON", NodeReply::raw("<html>"), "error decoding response body: ", true});
    cases.push_back({"wrong shape", NodeReply::with_result(R"({"height":1})"),
                     "error decoding response body: missing field `difficulty`"});
    // The node's text cannot start a log line of its own or reach the terminal raw.
    cases.push_back({"control characters", NodeReply::error(-7, "bad\nINFO forged \x1b[2J\t"),
                     "RPC error -7: bad\\nINFO forged \\x1b[2J\\t"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = client();
        // The queued reply serves one request. The second get_info() below gets the node's normal
        // answer, which is how the case shows that the client is still usable.
        node.push_reply("get_info", c.reply);
        auto r = run(runtime, cl->get_info());
        ASSERT_FALSE(r.ok());
        if (c.prefix_only) {
            EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
        } else {
            EXPECT_EQ(r.error().message, c.error);
        }
        // The node answered, if not usefully.
        EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
        // The next call on the same client works.
        EXPECT_TRUE(run(runtime, cl->get_info()).ok());
    }
}

TEST_F(RpcClientTest, ClosedConnectionIsATransportError) {
    auto c = client();
    node.push_reply("get_info", NodeReply::closed());
    auto r = run(runtime, c->get_info());
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().message.empty());
    // A dropped connection must not be passed off as an unreadable body; the kind below makes the
    // same distinction for callers that look at it instead of the text.
    EXPECT_FALSE(contains(r.error().message, "decoding"));
    EXPECT_EQ(r.error().kind, ErrorKind::Transport);
    EXPECT_TRUE(run(runtime, c->get_info()).ok());
}

TEST_F(RpcClientTest, SlowNodeTimesOut) {
    // The limits are set well apart: the request gives up after 200 ms, the reply would come after
    // 3 s, and the bound of 2 s below lies between them. A client that waited for the reply would
    // therefore fail the test.
    auto c = client({.request_timeout = 200ms});
    node.push_reply("get_block_template", NodeReply::with_result("{}").delayed(3s));
    auto started = std::chrono::steady_clock::now();
    auto r = run(runtime, c->get_block_template("W"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(contains(r.error().message, "Timeout")) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(RpcClientTest, OversizedReplyIsRefused) {
    auto c = client({.max_response_bytes = 1024});
    // 4096 spaces are over the limit and are not valid JSON either, so the exact message shows
    // that the size is what ended the request, not the decoding.
    node.push_reply("get_info", NodeReply::raw(std::string(4096, ' ')));
    auto r = run(runtime, c->get_info());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Response body too large: more than 1024 bytes");
}

TEST_F(RpcClientTest, TestConnectionNeedsExactlyOK) {
    auto c = client();
    // The comparison neither ignores case nor trims spaces: "ok" and " OK" fail just as "BUSY"
    // does.
    for (std::string status : {"ok", " OK", "BUSY"}) {
        node.set_info({.status = status});
        auto r = run(runtime, c->test_connection());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "Node status: " + status);
    }
    // The status is the node's text and ends up in an error message, so its control characters
    // must come out as visible escapes: line breaks as \r and \n, the bell as \x07.
    node.set_info({.status = "BUSY\r\n\x1b]0;owned\a"});
    auto r = run(runtime, c->test_connection());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Node status: BUSY\\r\\n\\x1b]0;owned\\x07");
    node.set_info({.status = "OK"});
    EXPECT_TRUE(run(runtime, c->test_connection()).ok());
}

TEST_F(RpcClientTest, StopEndsHangingAndLaterRequestsAfterTheGrace) {
    auto c = client();
    node.set_override(NodeReply::with_result("{}").delayed(30s));
    // Written by the caller thread and read here only after join(), so it needs no lock.
    std::optional<Result<NodeInfo>> hanging;
    std::thread caller([&] { hanging.emplace(run(runtime, c->get_info())); });
    // Makes sure the request is in flight before the stop; otherwise stop() could come first and
    // the test would cover only the refusal of later requests.
    ASSERT_TRUE(node.wait_for_requests("get_info", 1, 5s));
    const auto stopped_at = std::chrono::steady_clock::now();
    c->stop(300ms);
    caller.join();
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    ASSERT_TRUE(hanging);
    ASSERT_FALSE(hanging->ok());
    EXPECT_EQ(hanging->error().message, "Request aborted: the miner is stopping");
    EXPECT_EQ(hanging->error().kind, ErrorKind::Stopped);
    // The lower bound shows that the request was given its grace of 300 ms, with 50 ms of slack
    // for timing. The upper one shows that it was cut off then and did not wait for the reply due
    // after 30 s.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1500ms);
    // After the grace nothing is sent any more.
    node.clear_override();
    // With the override gone the node would answer at once, so the failure below can only come
    // from the stopped client. The unchanged count shows that the request did not even reach the
    // node.
    const std::size_t sent = node.requests().size();
    auto later = run(runtime, c->get_info());
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().kind, ErrorKind::Stopped);
    EXPECT_EQ(node.requests().size(), sent);
}

TEST_F(RpcClientTest, ConcurrentCallsGetDistinctIds) {
    auto c = client();
    // The delay holds each reply back for 20 ms, so that the calls of the eight threads overlap
    // instead of running one after another.
    node.set_handler("get_info", [](const test::RecordedRequest&) {
        return NodeReply::with_result(test::node_info_json({})).delayed(20ms);
    });
    std::vector<std::thread> callers;
    // The threads only count their failures; the check is made once, after all have been joined.
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            if (!run(runtime, c->get_info()).ok())
                ++failures;
        });
    }
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(failures, 0);
    // A set drops duplicates, so an id used twice would leave fewer than eight entries. It also
    // ignores the order in which the requests arrived, which the threads do not fix.
    std::set<std::string> ids;
    for (const auto& r : node.requests())
        ids.insert(r.id);
    std::set<std::string> expected;
    for (int i = 1; i <= 8; ++i) {
        // The quotes belong to the id as the node records it.
        std::string id = "\"";
        id += std::to_string(i);
        id += '"';
        expected.insert(id);
    }
    EXPECT_EQ(ids, expected);
}

TEST(RpcClientTransport, UnreachableOrUnusableUrls) {
    Runtime runtime{2, 2};
    std::string closed_port;
    {
        // Started only to obtain a port number. The node is gone at the end of this block, so
        // connecting to that port should be refused.
        TestNode gone;
        closed_port = std::to_string(gone.port());
    }
    struct Case {
        std::string url;
        std::string error_part;
        // Separates a node that cannot be reached from a URL that cannot be used at all. The file
        // URL must be refused by its scheme, because libcurl can read local files through it.
        ErrorKind kind;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + closed_port + "/json_rpc", "Couldn't connect to server",
         ErrorKind::Transport},
        {"file:///etc/passwd", "Unsupported protocol", ErrorKind::Configuration},
        {"", "URL", ErrorKind::Configuration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Creating the client does not report a bad URL; the error comes out of the first request.
        auto client = RpcClient::create(c.url, runtime);
        auto r = run(runtime, client->get_info());
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(contains(r.error().message, c.error_part)) << r.error().message;
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
        // A failed call still used up its id.
        EXPECT_EQ(client->next_request_id(), "2");
    }
}

}  // namespace
}  // namespace zol
