#include "rpc/rpc_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rpc/rpc_codec.hpp"
#include "utils/fatal.hpp"
#include "utils/peer_text.hpp"

namespace zol {

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait inside a transfer before it looks at the stop deadline again.
constexpr std::chrono::milliseconds kStopPoll{20};
constexpr std::int64_t kNoStop = std::numeric_limits<std::int64_t>::max();

std::int64_t ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}

// Every text in an error made from a node's reply can hold the node's bytes;
// such an error is the node's answer, not a failure to get one.
template <class T>
Result<T> peer_safe(Result<T> result) {
    if (result.ok())
        return result;
    Error error = result.take_error();
    error.message = escape_control(error.message);
    if (error.kind == ErrorKind::Other)
        error.kind = ErrorKind::Protocol;  // the reply could not be used
    return error;
}

ErrorKind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return ErrorKind::Configuration;
        default:
            return ErrorKind::Transport;
    }
}

[[noreturn]] void fatal_client_error(const std::string& reason) {
    fatal_exit("Failed to create HTTP client: " + reason, ExitStatus::Fatal);
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            fatal_client_error(curl_easy_strerror(rc));
    });
}

// Collects the reply body of one transfer. A non-2xx reply is not read at
// all, and a body beyond the size limit is refused rather than buffered.
struct BodySink {
    CURL* handle = nullptr;
    std::size_t limit = 0;
    std::string data;
    bool bad_status = false;
    bool too_large = false;

    static std::size_t write(char* ptr, std::size_t size, std::size_t count, void* user) {
        auto* sink = static_cast<BodySink*>(user);
        std::size_t n = size * count;
        long status = 0;
        curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            sink->bad_status = true;
            return 0;  // aborts the transfer
        }
        if (n > sink->limit - sink->data.size()) {
            sink->too_large = true;
            return 0;
        }
        sink->data.append(ptr, n);
        return n;
    }
};

}  // namespace

// One transfer slot: an easy handle driven by its own multi handle, which
// keeps the connection cache, so that a transfer can be watched and cut
// short while it waits.
struct Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

// The HTTP side: a small pool of transfer slots. A slot taken from the pool
// usually reuses the connection of its last request; parallel calls get
// slots of their own.
struct RpcClient::Impl {
    std::string url;
    RpcClientOptions options;
    curl_slist* headers = nullptr;
    std::mutex mutex;
    std::vector<Transfer> idle;
    // Transfers end once the clock passes this (ticks of Clock); kNoStop: never.
    std::atomic<std::int64_t> stop_at{kNoStop};

    Impl(std::string u, RpcClientOptions o) : url(std::move(u)), options(o) {
        // curl sends "Accept: */*" and no User-Agent by itself; "Expect:"
        // stops the 100-continue round trip on large bodies.
        headers = curl_slist_append(headers, "Content-Type: application/json");
        if (headers != nullptr) {
            curl_slist* more = curl_slist_append(headers, "Expect:");
            if (more != nullptr)
                headers = more;
        }
    }

    ~Impl() {
        for (Transfer& t : idle) {
            curl_easy_cleanup(t.easy);
            curl_multi_cleanup(t.multi);
        }
        curl_slist_free_all(headers);
    }

    bool stop_due() const { return ticks(Clock::now()) >= stop_at.load(); }

    CURL* make_handle() const {
        CURL* h = curl_easy_init();
        if (h == nullptr)
            return nullptr;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(options.idle_connection_lifetime.count()));
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(options.max_response_bytes));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BodySink::write);
        return h;
    }

    std::optional<Transfer> make_transfer() const {
        Transfer t{curl_multi_init(), make_handle()};
        if (t.multi == nullptr || t.easy == nullptr) {
            curl_easy_cleanup(t.easy);
            curl_multi_cleanup(t.multi);
            return std::nullopt;
        }
        return t;
    }

    std::optional<Transfer> acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Transfer t = idle.back();
                idle.pop_back();
                return t;
            }
        }
        return make_transfer();
    }

    void release(Transfer t) {
        std::lock_guard lock(mutex);
        idle.push_back(t);
    }

    // Runs the prepared transfer to its end; nothing when it was cut short
    // by a stop.
    std::optional<CURLcode> perform(const Transfer& t) {
        if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK)
            return CURLE_FAILED_INIT;
        std::optional<CURLcode> outcome;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
                outcome = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int queued = 0;
                outcome = CURLE_FAILED_INIT;
                while (CURLMsg* message = curl_multi_info_read(t.multi, &queued)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == t.easy)
                        outcome = message->data.result;
                }
                break;
            }
            if (stop_due())
                break;
            curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(kStopPoll.count()), nullptr);
        }
        curl_multi_remove_handle(t.multi, t.easy);
        return outcome;
    }
};

RpcClient::RpcClient(std::string url, Runtime& runtime, RpcClientOptions options)
    : url_(std::move(url)), runtime_(runtime), options_(options) {}

RpcClient::~RpcClient() = default;

std::shared_ptr<RpcClient> RpcClient::create(std::string url, Runtime& runtime,
                                             RpcClientOptions options) {
    init_curl_once();
    std::shared_ptr<RpcClient> client(new RpcClient(std::move(url), runtime, options));
    client->impl_ = std::make_unique<Impl>(client->url_, options);
    if (client->impl_->headers == nullptr)
        fatal_client_error("out of memory");
    // Build one transfer slot up front so that a broken HTTP library fails here.
    auto transfer = client->impl_->make_transfer();
    if (!transfer)
        fatal_client_error("curl_easy_init failed");
    client->impl_->release(*transfer);
    return client;
}

void RpcClient::stop(std::chrono::milliseconds grace) {
    const std::int64_t at = ticks(Clock::now() + grace);
    std::int64_t current = impl_->stop_at.load();
    while (at < current && !impl_->stop_at.compare_exchange_weak(current, at)) {
    }
}

std::string RpcClient::next_request_id() {
    return std::to_string(request_counter_.fetch_add(1, std::memory_order_relaxed) + 1);
}

Result<std::string> RpcClient::post(const std::string& body) {
    const auto stopped = [] {
        return make_error("Request aborted: the miner is stopping", ErrorKind::Stopped);
    };
    if (impl_->stop_due())
        return stopped();
    auto transfer = impl_->acquire();
    if (!transfer)
        return make_error("Failed to create HTTP request handle");
    CURL* h = transfer->easy;

    BodySink sink;
    sink.handle = h;
    sink.limit = options_.max_response_bytes;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());

    const std::optional<CURLcode> performed = impl_->perform(*transfer);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The buffers above die with this frame: detach them from the handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    impl_->release(*transfer);
    if (!performed)
        return stopped();
    const CURLcode rc = *performed;

    bool bad_status = status != 0 && (status < 200 || status > 299);
    if (bad_status && (rc == CURLE_OK || sink.bad_status || rc == CURLE_FILESIZE_EXCEEDED)) {
        return make_error("HTTP error: " + http_status_text(status), ErrorKind::Protocol);
    }
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return make_error("Response body too large: more than " +
                              std::to_string(options_.max_response_bytes) + " bytes",
                          ErrorKind::Protocol);
    }
    if (rc != CURLE_OK) {
        std::string message = curl_easy_strerror(rc);
        if (error_buffer[0] != '\0') {
            message += ": ";
            message += error_buffer;
        }
        return make_error(escape_control(message), kind_of(rc));
    }
    return std::move(sink.data);
}

asio::awaitable<Result<std::string>> RpcClient::exchange(std::string method,
                                                         std::string params_json) {
    std::string body = encode_rpc_request(next_request_id(), method, params_json);
    // The blocking transfer hands its result back inside an optional, so that
    // an empty one is reported as a transfer that did not complete rather
    // than as Result's default value (an error without a message).
    auto transfer = [self = shared_from_this(),
                     body = std::move(body)]() -> std::optional<Result<std::string>> {
        return self->post(body);
    };
    auto task = runtime_.spawn_blocking(std::move(transfer));
    std::optional<Result<std::string>> reply = co_await std::move(task);
    if (!reply)
        co_return make_error("HTTP request did not complete");
    co_return std::move(*reply);
}

asio::awaitable<Result<NodeInfo>> RpcClient::get_info() {
    auto body = co_await exchange("get_info", get_info_params());
    if (!body)
        co_return body.take_error();
    co_return peer_safe(decode_get_info_reply(*body));
}

asio::awaitable<Result<BlockTemplate>> RpcClient::get_block_template(std::string wallet_address) {
    auto body = co_await exchange("get_block_template", get_block_template_params(wallet_address));
    if (!body)
        co_return body.take_error();
    co_return peer_safe(decode_get_block_template_reply(*body));
}

asio::awaitable<Result<SubmitBlockResponse>> RpcClient::submit_block(std::string block_blob_hex) {
    auto body = co_await exchange("submit_block", submit_block_params(block_blob_hex));
    if (!body)
        co_return body.take_error();
    co_return peer_safe(decode_submit_block_reply(*body));
}

asio::awaitable<Result<void>> RpcClient::test_connection() {
    auto info = co_await get_info();
    if (!info)
        co_return info.take_error();
    if (info->status != "OK")
        co_return make_error("Node status: " + escape_control(info->status), ErrorKind::Protocol);
    co_return Result<void>();
}

}  // namespace zol
