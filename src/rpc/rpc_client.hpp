#pragma once
// Client for the node's JSON-RPC 2.0 interface over HTTP(S): the request
// envelope, the reply envelope, request numbering and the three node
// operations (get_info, get_block_template, submit_block). Control characters
// of the node's texts are escaped in every error message. Errors carry their
// kind: Transport (no answer), Protocol (an answer that is an error or
// unusable), Configuration (an unusable URL), Stopped (see `stop`).
//
// One RpcClient exists per solo run and is shared (std::shared_ptr) by the
// coordinator, the template refresh task and the block submission task. Every
// operation is a coroutine on the program's Runtime; the blocking HTTP
// transfer runs on the Runtime's blocking pool, so no timer or task ever waits
// behind a slow node.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/node_records.hpp"
#include "utils/result.hpp"
#include "utils/runtime.hpp"

namespace zol {

// Transport settings. The defaults are the production values; tests shorten
// the time-out.
struct RpcClientOptions {
    // Whole request: connecting, sending and reading the complete reply.
    std::chrono::milliseconds request_timeout{30'000};
    // Idle pooled connections older than this are not reused.
    std::chrono::seconds idle_connection_lifetime{90};
    // A reply body larger than this is refused instead of being buffered.
    std::size_t max_response_bytes = 16u * 1024u * 1024u;
};

class RpcClient : public std::enable_shared_from_this<RpcClient> {
  public:
    // Builds the client for `url` (posted to verbatim, not validated here: an
    // unusable URL shows up as the error of the first call). Stops the process
    // with "Failed to create HTTP client: <reason>" and the fatal exit
    // status if the HTTP library cannot be initialised.
    static std::shared_ptr<RpcClient> create(std::string url, Runtime& runtime,
                                             RpcClientOptions options = {});

    ~RpcClient();
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    const std::string& url() const { return url_; }

    // The next request id as decimal text: "1" for the first request of the
    // client, then "2", ... Ids are unique and increasing across concurrent
    // callers; a failed call still consumes its id.
    std::string next_request_id();

    // Ends the transfers in flight and every later one `grace` after this
    // call (at once with a zero grace), with an error of kind Stopped
    // ("Request aborted: the miner is stopping"). A reply that comes within
    // the grace, e.g. to a block submission, is still taken. Only stores an
    // atomic: safe from a signal handler's thread.
    void stop(std::chrono::milliseconds grace);

    // get_info; succeeds only when the node's status is exactly "OK",
    // otherwise fails with "Node status: <status>".
    asio::awaitable<Result<void>> test_connection();

    asio::awaitable<Result<NodeInfo>> get_info();
    // get_block_template with the wallet address as configured and a reserve
    // size of 60.
    asio::awaitable<Result<BlockTemplate>> get_block_template(std::string wallet_address);
    // submit_block with the lowercase hex block blob as the one array element.
    asio::awaitable<Result<SubmitBlockResponse>> submit_block(std::string block_blob_hex);

    struct Impl;  // HTTP transport (libcurl), defined in rpc_client.cpp

  private:
    RpcClient(std::string url, Runtime& runtime, RpcClientOptions options);

    // Numbers, encodes and posts one request; returns the reply body.
    asio::awaitable<Result<std::string>> exchange(std::string method, std::string params_json);

    // POSTs `body` and returns the reply body of a 2xx answer, or the
    // transport / "HTTP error: ..." error. Runs on the blocking pool.
    Result<std::string> post(const std::string& body);

    std::string url_;
    Runtime& runtime_;
    RpcClientOptions options_;
    std::atomic<std::uint64_t> request_counter_{0};
    std::unique_ptr<Impl> impl_;
};

}  // namespace zol
