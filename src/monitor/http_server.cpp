/*
 * Serves the telemetry record over HTTP with httplib. Starting configures the server, registers
 * the handlers, binds the port and only then launches the listener thread, so a bind failure is
 * returned to the caller. The listener passes accepted connections to a bounded pool, whose
 * threads run the pre-routing checks and then the matching handler. Each metrics or summary
 * request takes its own snapshot of the shared record. Stopping ends the listener and joins it
 * before the server object is destroyed.
 */
#include "monitor/http_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "monitor/http_access.hpp"
#include "monitor/metrics_text.hpp"
#include "monitor/status_page.hpp"
#include "monitor/summary_json.hpp"
#include "utils/log.hpp"

namespace zol::monitor {
namespace {

// Serving threads with a bounded queue: a full queue makes the listener wait
// in enqueue, so that it accepts no more connections than can be held.
class BoundedPool final : public httplib::TaskQueue {
  public:
    BoundedPool(unsigned threads, unsigned capacity) : capacity_(capacity) {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { work(); });
    }
    // `shutdown` must have run first: destroying a std::thread that is still joinable terminates
    // the process.
    ~BoundedPool() override = default;

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        // Shutdown also ends this wait, so a listener blocked on a full queue cannot hang while
        // the pool closes.
        space_.wait(lock, [&] { return jobs_.size() < capacity_ || shutdown_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }

    void shutdown() override {
        {
            // The flag is set under the mutex so that a thread between testing its condition and
            // going to sleep cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        ready_.notify_all();
        space_.notify_all();
        for (auto& t : threads_)
            t.join();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                // Leaving only on an empty queue means that jobs queued before a shutdown are
                // still run.
                if (jobs_.empty())
                    return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                space_.notify_one();
            }
            // Runs with the mutex released; otherwise the jobs would run one at a time and block
            // `enqueue`.
            fn();
        }
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<std::function<void()>> jobs_;
    bool shutdown_ = false;
    std::vector<std::thread> threads_;
};

void plain(httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(const HttpSettings& settings,
                                                      std::shared_ptr<const Telemetry> telemetry) {
    std::unique_ptr<HttpServer> self(new HttpServer());
    self->server_ = std::make_unique<httplib::Server>();
    httplib::Server& server = *self->server_;

    // Zero is raised to one for both: without threads no job would ever run, and with no capacity
    // `enqueue` would wait until shutdown.
    const unsigned threads = settings.threads == 0 ? 1 : settings.threads;
    const unsigned capacity = settings.queued_connections == 0 ? 1 : settings.queued_connections;
    // The library takes ownership of the pool returned here.
    server.new_task_queue = [threads, capacity] { return new BoundedPool(threads, capacity); };
    server.set_read_timeout(settings.read_timeout.count(), 0);
    server.set_write_timeout(settings.write_timeout.count(), 0);
    // A kept-alive connection occupies a serving thread, so both the number of requests and the
    // idle seconds are kept small.
    server.set_keep_alive_max_count(5);
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(0);
    // The library's default also sets SO_REUSEPORT, with which a second
    // process could bind the same port (and take some of its connections)
    // instead of failing: only SO_REUSEADDR, for quick restarts.
    server.set_socket_options([](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    // The handlers outlive this call, so they capture copies rather than references to `settings`.
    const std::optional<std::string> token = settings.token;
    server.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
        // The token is checked before the method, so a POST without it gets 401, not 405. With no
        // token set the check is skipped; a token set to an empty string refuses every request.
        if (token && !bearer_matches(req.get_header_value("Authorization"), *token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            plain(res, 401, "Unauthorized\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            plain(res, 405, "Method Not Allowed\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Only 404 gets its text here; the 401 and 405 bodies were already written by the pre-routing
    // handler.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404)
            plain(res, 404, "Not Found\n");
    });

    std::shared_ptr<const Telemetry> record = telemetry;
    server.Get("/metrics", [record](const httplib::Request&, httplib::Response& res) {
        res.set_content(metrics_text(record->snapshot()), kMetricsContentType);
    });
    server.Get("/api/summary", [record](const httplib::Request&, httplib::Response& res) {
        // With `replace`, bytes that are not valid UTF-8 become replacement characters; the
        // default handling would throw. The -1 asks for compact output without line breaks.
        const std::string body =
            summary_json(record->snapshot())
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        res.set_header("Cache-Control", "no-store");
        res.set_content(body, "application/json");
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        const std::string_view page = status_page();
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                       "connect-src 'self'; img-src 'self' data:");
        res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
    });

    // Cleared so that an old error is not reported as the reason when binding fails without
    // setting errno.
    errno = 0;
    int port = settings.port;
    if (port == 0)
        port = server.bind_to_any_port(settings.host);
    else if (!server.bind_to_port(settings.host, port))
        port = -1;
    if (port <= 0) {
        // Saved at once, since building the message may change errno.
        const int error = errno;
        std::string why =
            "Cannot serve HTTP on " + settings.host + ":" + std::to_string(settings.port) + ": ";
        why += error != 0 ? std::strerror(error) : "the address cannot be bound";
        return make_error(std::move(why), ErrorKind::Configuration);
    }
    self->port_ = static_cast<std::uint16_t>(port);
    // The server lives on the heap, so this pointer stays valid when `self` is moved to the
    // caller.
    httplib::Server* raw = &server;
    self->listener_ = std::thread([raw] { raw->listen_after_bind(); });
    // A stop before the listener runs would go unnoticed by the library and
    // leave it accepting for ever: return once it runs.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return self;
}

void HttpServer::stop() {
    if (server_)
        server_->stop();
    // Not joinable after an earlier stop, or when binding failed before the thread was started;
    // the destructor then has nothing to wait for.
    if (listener_.joinable())
        listener_.join();
}

HttpServer::~HttpServer() {
    stop();
}

}  // namespace zol::monitor
