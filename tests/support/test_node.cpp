/*
 * Serves scripted JSON-RPC over HTTP on a loopback port, from one background thread that runs the
 * io_context. A coroutine accepts connections and spawns a serve() coroutine for each, which cuts
 * requests out of a byte buffer, records them, chooses a reply and writes it. Test threads reach
 * the same State through the TestNode methods, so the script, the record and the counter sit
 * behind one mutex, and a changed script applies from the next reply chosen. A request is recorded
 * before its reply is chosen, so a waiting test can wake while the answer is still pending.
 */
#include "support/test_node.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace zol::test {

namespace {

using asio::ip::tcp;
using json = nlohmann::json;

// Checked before each further read, so an unfinished header can pass this limit by up to one
// 8192-byte chunk before the connection is dropped.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Compared with the announced Content-Length, so an oversized body is refused before the rest of
// it is read.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t");
    // Blank text has no first character to keep, and substr(npos) would throw.
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(" \t");
    // For " close " begin is 1 and end is 5, so 5 characters are kept.
    return std::string(text.substr(begin, end - begin + 1));
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        // Other codes still need some phrase: 429 gives "HTTP/1.1 429 Status".
        default:
            return "Status";
    }
}

// Malformed input is no error here: the exact body is kept for the test to inspect, and the fields
// that cannot be read stay empty.
RecordedRequest parse_request(std::string body, std::string content_type) {
    RecordedRequest r;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    // Parses r.body, as the parameter has been moved from. With exceptions off, bad JSON gives a
    // discarded value, for which is_object() is false.
    json doc = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
        if (auto it = doc.find("method"); it != doc.end() && it->is_string()) {
            r.method = it->get<std::string>();
        }
        // dump() keeps the JSON form, so the string id "7" keeps its quotes and the number 7 has
        // none. reply_body() can paste either back unchanged.
        if (auto it = doc.find("id"); it != doc.end())
            r.id = it->dump();
        if (auto it = doc.find("params"); it != doc.end())
            r.params = it->dump();
    }
    return r;
}

// A raw body wins over an error, and an error over a result. With id 7 and the default result this
// gives {"jsonrpc":"2.0","id":7,"result":null}.
std::string reply_body(const NodeReply& reply, const RecordedRequest& request) {
    if (reply.raw_body)
        return *reply.raw_body;
    // The envelope is joined as text, so `result` goes out exactly as given, even when it is not
    // valid JSON.
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out += request.id.empty() ? "null" : request.id;
    if (reply.rpc_error) {
        // Unlike the result, the message is plain text, so it goes through json to have quotes and
        // control characters escaped.
        json error = {{"code", reply.rpc_error->code}, {"message", reply.rpc_error->message}};
        out += R"(,"error":)";
        out += error.dump();
    } else {
        out += R"(,"result":)";
        out += reply.result;
    }
    out += '}';
    return out;
}

}  // namespace

NodeReply NodeReply::with_result(std::string result_json) {
    NodeReply r;
    r.result = std::move(result_json);
    return r;
}

NodeReply NodeReply::error(int code, std::string message) {
    NodeReply r;
    r.rpc_error = RpcError{code, std::move(message)};
    return r;
}

NodeReply NodeReply::raw(std::string body, int http_status) {
    NodeReply r;
    r.raw_body = std::move(body);
    r.http_status = http_status;
    return r;
}

NodeReply NodeReply::status(int http_status) {
    // The raw body is set but empty, so reply_body() sends zero bytes and no envelope.
    return raw("", http_status);
}

NodeReply NodeReply::closed() {
    NodeReply r;
    r.close_connection = true;
    return r;
}

// Works on a temporary, as in NodeReply::closed().delayed(50ms), and returns by value so that the
// result outlives that temporary.
NodeReply NodeReply::delayed(std::chrono::milliseconds by) && {
    delay = by;
    return std::move(*this);
}

std::string make_blob(std::uint8_t major_version, std::uint64_t salt, std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The nonce ends at byte 42, so 43 bytes is the shortest blob that holds it.
    bytes = std::max<std::size_t>(bytes, 43);
    std::string hex;
    hex.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        std::uint8_t b;
        if (i == 0) {
            b = major_version;
        } else if (i >= 39 && i <= 42) {
            b = 0;  // nonce
        } else {
            // Only the index and the salt count, so equal arguments give equal blobs. Byte 1 with
            // salt 1000 is 31 + 7000 + 3 + 1 = 7035, which is 123 (7b) modulo 256; salt 1001 gives
            // 130 (82). The shifted term separates salts 256 apart, for which salt * 7 repeats
            // modulo 256.
            b = static_cast<std::uint8_t>(i * 31 + salt * 7 + (salt >> 8) + 1);
        }
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

std::string node_info_json(const TestNodeInfo& info) {
    json j = {{"height", info.height},
              {"difficulty", info.difficulty},
              {"target", 60},
              {"tx_pool_size", 0},
              {"alt_blocks_count", 0},
              {"outgoing_connections_count", 8},
              {"incoming_connections_count", 0},
              {"white_peerlist_size", 100},
              {"synchronized", info.synchronized},
              {"status", info.status},
              {"untrusted", false}};
    return j.dump();
}

std::string template_json(const TestTemplate& tmpl) {
    // A generated blob follows the height, so raising the height alone gives a new template. The
    // template and hashing blobs made here agree in their first 76 bytes, as both use the same
    // version and salt.
    std::string template_blob = tmpl.blocktemplate_blob.empty()
                                    ? make_blob(tmpl.major_version, tmpl.height, 96)
                                    : tmpl.blocktemplate_blob;
    std::string hashing_blob = tmpl.blockhashing_blob.empty()
                                   ? make_blob(tmpl.major_version, tmpl.height, 76)
                                   : tmpl.blockhashing_blob;
    json j = {{"difficulty", tmpl.difficulty},
              {"height", tmpl.height},
              {"blocktemplate_blob", template_blob},
              {"blockhashing_blob", hashing_blob},
              {"expected_reward", 600000000000ull},
              {"seed_height", 0},
              {"seed_hash", tmpl.seed_hash},
              {"prev_hash", std::string(64, 'a')},
              {"reserved_offset", 130},
              {"status", "OK"}};
    return j.dump();
}

// What is declared below the mutex is guarded by it, as the server thread and the test threads
// both use it. The port is written before the server thread starts and is only read afterwards.
struct TestNode::State {
    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    // A queue that has been used up stays in the map, so finding the method is not enough:
    // choose() also checks for an empty deque.
    std::map<std::string, std::deque<NodeReply>> queues;
    std::map<std::string, Handler> handlers;
    std::optional<NodeReply> override_reply;
    TestNodeInfo info;
    TestTemplate tmpl;
    std::string submit_status = "OK";

    // Picks the reply in order of precedence: the override, the oldest queued reply, the handler,
    // then the built-in answer. Runs on the server thread.
    NodeReply choose(const RecordedRequest& request) {
        // The handler is copied under the lock but called after its release, so it may call
        // TestNode methods without deadlocking on the mutex. While it runs, the server thread can
        // serve no other connection.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            if (override_reply)
                return *override_reply;
            if (auto it = queues.find(request.method); it != queues.end() && !it->second.empty()) {
                NodeReply reply = std::move(it->second.front());
                it->second.pop_front();
                return reply;
            }
            if (auto it = handlers.find(request.method); it != handlers.end()) {
                handler = it->second;
            } else if (request.method == "get_info") {
                return NodeReply::with_result(node_info_json(info));
            } else if (request.method == "get_block_template") {
                return NodeReply::with_result(template_json(tmpl));
            } else if (request.method == "submit_block") {
                return NodeReply::with_result(json{{"status", submit_status}}.dump());
            } else {
                // The JSON-RPC code for an unknown method. A body without a readable method has
                // the name "" and ends here too, unless "" itself was scripted.
                return NodeReply::error(-32601, "Method not found");
            }
        }
        return handler(request);
    }

    void record(const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        arrived.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            std::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // Closing the acceptor fails the pending accept and ends the loop. With the acceptor
            // still open, the failure concerns one connection attempt and the loop goes on.
            if (ec) {
                if (!acceptor.is_open())
                    co_return;
                continue;
            }
            {
                std::lock_guard lock(mutex);
                ++connections;
            }
            // Detached, so the loop accepts the next client while this one is served.
            asio::co_spawn(io, serve(std::make_shared<tcp::socket>(std::move(socket))),
                           asio::detached);
        }
    }

    // One connection: HTTP/1.1 requests with Content-Length bodies, kept
    // alive until the client closes it or asks for "Connection: close". (The
    // socket comes shared: GCC 12 warns about the coroutine frame's
    // deallocation when it is moved into the frame.)
    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> connection) {
        tcp::socket& socket = *connection;
        std::string buffer;
        char chunk[8192];
        std::error_code ec;
        // Appends what arrives to `buffer` and gives false on end of stream or error. It refers to
        // locals of serve(), so it must be awaited before they go.
        auto read_more = [&]() -> asio::awaitable<bool> {
            std::size_t n = co_await socket.async_read_some(
                asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return false;
            buffer.append(chunk, n);
            co_return true;
        };

        // `buffer` outlives each round because one read may bring the end of one request and the
        // start of the next.
        for (;;) {
            std::size_t header_end;
            // Searches from the start after each read, so a terminator split between two chunks is
            // still found.
            while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (buffer.size() > kMaxHeaderBytes || !co_await read_more())
                    co_return;
            }
            std::string head = buffer.substr(0, header_end);
            buffer.erase(0, header_end + 4);

            // Reset for each request, so nothing carries over on a kept-alive connection. Without
            // a Content-Length the body is empty.
            std::size_t content_length = 0;
            bool expect_continue = false;
            bool close_after = false;
            std::string content_type;
            std::size_t pos = head.find("\r\n");  // skip the request line
            // `pos` is the line break before the next header line. For "POST / HTTP/1.1\r\nA: b"
            // it is 15, and the line starts at 17. The last line has no break after it, since the
            // blank line was cut off, so it runs to the end of `head`.
            while (pos != std::string::npos) {
                std::size_t next = head.find("\r\n", pos + 2);
                std::string line = head.substr(
                    pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                // Advanced before the `continue` below; otherwise a line without a colon would be
                // parsed forever.
                pos = next;
                std::size_t colon = line.find(':');
                if (colon == std::string::npos)
                    continue;
                std::string name = lower(trim(line.substr(0, colon)));
                std::string value = trim(line.substr(colon + 1));
                if (name == "content-length") {
                    try {
                        // Throws on text without a leading number or on a number that does not
                        // fit, and the connection is then dropped without a reply.
                        content_length = std::stoull(value);
                    } catch (const std::exception&) {
                        co_return;
                    }
                } else if (name == "expect") {
                    expect_continue = lower(value) == "100-continue";
                } else if (name == "connection") {
                    close_after = lower(value) == "close";
                } else if (name == "content-type") {
                    content_type = value;
                }
            }
            if (content_length > kMaxBodyBytes)
                co_return;
            // Such a client may hold its body back until it sees the interim response, so this
            // must come before the wait for the body.
            if (expect_continue) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await asio::async_write(socket, asio::buffer(kContinue),
                                           asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    co_return;
            }
            // Part or all of the body may have come with the headers, in which case fewer reads or
            // none are needed.
            while (buffer.size() < content_length) {
                if (!co_await read_more())
                    co_return;
            }
            RecordedRequest request =
                parse_request(buffer.substr(0, content_length), std::move(content_type));
            // Removes just this body, leaving the bytes of a following request for the next round.
            buffer.erase(0, content_length);
            record(request);

            NodeReply reply = choose(request);
            // The wait suspends this coroutine and not the thread.
            if (reply.delay.count() > 0) {
                asio::steady_timer timer(io, reply.delay);
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            // Tested after the delay, so closed().delayed(50ms) keeps the client waiting before
            // the connection drops.
            if (reply.close_connection) {
                socket.close(ec);
                co_return;
            }
            std::string body = reply_body(reply, request);
            // On a kept-alive connection the client finds the end of the body by Content-Length,
            // so it must be the exact byte count, 0 for an empty body.
            std::string response = "HTTP/1.1 " + std::to_string(reply.http_status) + " " +
                                   reason_phrase(reply.http_status) +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n";
            if (close_after)
                response += "Connection: close\r\n";
            response += "\r\n";
            response += body;
            co_await asio::async_write(socket, asio::buffer(response),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec || close_after)
                co_return;
        }
    }
};

// Opens, binds and listens before returning, so a client can connect at once even if the server
// thread has not run yet. These calls throw on failure.
TestNode::TestNode() : state_(std::make_shared<State>()) {
    State& s = *state_;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen();
    // Port 0 asked the system for a free port, so the real number is known only after bind().
    s.port = s.acceptor.local_endpoint().port();
    // Spawned before run() starts, because run() returns at once when the context has no work.
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
    s.thread = std::thread([&s] { s.io.run(); });
}

TestNode::~TestNode() {
    State& s = *state_;
    asio::post(s.io, [&s] {
        std::error_code ec;
        s.acceptor.close(ec);
    });
    // stop() makes run() return without waiting for idle connections or delays. The join then
    // ensures that the server thread has left State before it is released.
    s.io.stop();
    if (s.thread.joinable())
        s.thread.join();
    // Open connections and their coroutines go with the io_context.
}

std::uint16_t TestNode::port() const {
    return state_->port;
}

std::string TestNode::url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + "/json_rpc";
}

void TestNode::set_info(TestNodeInfo info) {
    std::lock_guard lock(state_->mutex);
    state_->info = std::move(info);
}

void TestNode::set_template(TestTemplate tmpl) {
    std::lock_guard lock(state_->mutex);
    state_->tmpl = std::move(tmpl);
}

void TestNode::set_submit_status(std::string status) {
    std::lock_guard lock(state_->mutex);
    state_->submit_status = std::move(status);
}

// Replaces an earlier handler for the method. Replies already queued still go first.
void TestNode::set_handler(const std::string& method, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers[method] = std::move(handler);
}

void TestNode::push_reply(const std::string& method, NodeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->queues[method].push_back(std::move(reply));
}

void TestNode::set_override(NodeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->override_reply = std::move(reply);
}

void TestNode::clear_override() {
    std::lock_guard lock(state_->mutex);
    state_->override_reply.reset();
}

// Returns a copy, which the caller can walk through while more requests arrive.
std::vector<RecordedRequest> TestNode::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<RecordedRequest> TestNode::requests(const std::string& method) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : state_->requests) {
        if (r.method == method)
            out.push_back(r);
    }
    return out;
}

// Counts from the start of the node and not from the call, so earlier requests satisfy it at once.
// To wait for one more, pass the current number plus one.
bool TestNode::wait_for_requests(const std::string& method, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->arrived.wait_for(lock, timeout, [&] {
        if (method.empty())
            return state_->requests.size() >= count;
        return static_cast<std::size_t>(std::count_if(
                   state_->requests.begin(), state_->requests.end(),
                   [&](const RecordedRequest& r) { return r.method == method; })) >= count;
    });
}

std::size_t TestNode::connections_accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

}  // namespace zol::test
