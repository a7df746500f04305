#pragma once
// The read-only HTTP endpoint: /metrics (Prometheus), /api/summary (JSON)
// and / (the status page), served on threads of its own from snapshots of
// the telemetry record, never on a hashing thread.
//
// Bounds: a fixed number of serving threads with a short queue of accepted
// connections (when it is full the listener stops accepting until a thread
// is free, and the kernel's backlog holds or refuses the rest); a read and a
// write time-out per connection; headers limited by the library (8 KiB);
// no request body; a few requests per connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "monitor/telemetry.hpp"
#include "utils/result.hpp"

namespace httplib {
class Server;
}

namespace zol::monitor {

struct HttpSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free port (tests); the option's 0 means no server
    std::optional<std::string> token;
    unsigned threads = 2;
    unsigned queued_connections = 8;
    std::chrono::seconds read_timeout{5};
    std::chrono::seconds write_timeout{5};
};

class HttpServer {
  public:
    // Binds and starts serving; fails with the reason when the address
    // cannot be bound (a port in use, an address that is not this machine's).
    static Result<std::unique_ptr<HttpServer>> start(const HttpSettings& settings,
                                                     std::shared_ptr<const Telemetry> telemetry);
    ~HttpServer();  // stops and joins
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    void stop();

  private:
    HttpServer() = default;

    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
    std::uint16_t port_ = 0;
};

}  // namespace zol::monitor
