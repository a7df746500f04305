#pragma once
// A scripted node for tests: a small JSON-RPC HTTP/1.1 server on 127.0.0.1
// with an ephemeral port, running on its own thread. It answers get_info,
// get_block_template and submit_block from defaults or scripted replies,
// records every request, and can misbehave on demand (JSON-RPC errors, wrong
// shapes, HTTP status codes, delays, closed connections). Keep-alive is
// supported, so a client that reuses connections sees one connection.
//
//   zol::test::TestNode node;                       // starts listening
//   node.set_template({.difficulty = 1});           // every hash is a block
//   run the miner against node.url();
//   node.wait_for_requests("submit_block", 1, 10s);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zol::test {

// One request as received.
struct RecordedRequest {
    std::string method;        // "" when the body was not a JSON object with a string "method"
    std::string id;            // the raw JSON text of "id" (e.g. "\"7\""), "" when absent
    std::string params;        // compact JSON text of "params", "" when absent
    std::string body;          // the exact request body
    std::string content_type;  // value of the content-type header
};

// What the node sends back for one request.
struct NodeReply {
    // HTTP status line code.
    int http_status = 200;
    // When set, the reply body is exactly this text. Otherwise the body is the
    // envelope {"jsonrpc":"2.0","id":<the request's id>,"result":<result>}
    // or, when `rpc_error` is set, with "error":{"code":..,"message":..}
    // instead of "result".
    std::optional<std::string> raw_body;
    std::string result = "null";  // JSON text
    struct RpcError {
        int code = 0;
        std::string message;
    };
    std::optional<RpcError> rpc_error;
    // Wait this long before answering (other connections are served meanwhile).
    std::chrono::milliseconds delay{0};
    // Read the request, then close the connection without answering.
    bool close_connection = false;

    static NodeReply with_result(std::string result_json);
    static NodeReply error(int code, std::string message);
    static NodeReply raw(std::string body, int http_status = 200);
    static NodeReply status(int http_status);  // empty body
    static NodeReply closed();
    NodeReply delayed(std::chrono::milliseconds by) &&;
};

// Default get_info answer (the other NodeInfo fields are fixed small numbers).
struct TestNodeInfo {
    std::uint64_t height = 1000;
    std::uint64_t difficulty = 120'000;
    bool synchronized = true;
    std::string status = "OK";
};

// Default get_block_template answer.
struct TestTemplate {
    std::uint64_t difficulty = 1;  // 1: every hash meets it
    std::uint64_t height = 1000;
    std::uint8_t major_version = 7;                // CryptoNight variant 1
    std::string seed_hash = std::string(64, '0');  // RandomX key, as served
    // When empty, both blobs are made by make_blob(major_version, height).
    std::string blocktemplate_blob;
    std::string blockhashing_blob;
};

// A valid hex blob of `bytes` bytes (at least 43) whose byte 0 is
// `major_version`, bytes 39..42 (the nonce) zero, and whose other bytes depend
// on `salt` so that templates of different heights differ.
std::string make_blob(std::uint8_t major_version, std::uint64_t salt = 0, std::size_t bytes = 76);

// The JSON text of a get_info / get_block_template result record.
std::string node_info_json(const TestNodeInfo& info);
std::string template_json(const TestTemplate& tmpl);

class TestNode {
  public:
    using Handler = std::function<NodeReply(const RecordedRequest&)>;

    TestNode();   // listens on 127.0.0.1:<ephemeral> and serves at once
    ~TestNode();  // stops serving, closes every connection
    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>/json_rpc"
    std::string url() const;

    // Defaults used when no scripted reply is queued for a method.
    // submit_block answers {"status":"OK"} by default.
    void set_info(TestNodeInfo info);
    void set_template(TestTemplate tmpl);
    void set_submit_status(std::string status);
    // Replaces the default for `method` (also for unknown method names).
    void set_handler(const std::string& method, Handler handler);

    // Queued replies for `method`, used once each in order before the default.
    void push_reply(const std::string& method, NodeReply reply);
    // Reply used for every request, whatever its method, while set (overrides
    // queues and defaults); reset with clear_override().
    void set_override(NodeReply reply);
    void clear_override();

    // Every request so far, in arrival order; or those of one method.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& method) const;
    // Waits until at least `count` requests of `method` ("" = any) have
    // arrived; false on time-out.
    bool wait_for_requests(const std::string& method, std::size_t count,
                           std::chrono::milliseconds timeout) const;
    // Number of TCP connections accepted so far.
    std::size_t connections_accepted() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zol::test
