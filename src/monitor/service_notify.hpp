#pragma once
// Messages to a service manager through sd_notify: readiness, a status line,
// watchdog pings and the stop. Without NOTIFY_SOCKET every call does nothing.

#include <chrono>
#include <optional>
#include <string>

namespace zol::monitor {

class ServiceNotifier {
  public:
    // Reads NOTIFY_SOCKET and WATCHDOG_USEC (for this process) once.
    ServiceNotifier();

    void ready() const { send("READY=1"); }
    void status(const std::string& text) const { send("STATUS=" + text); }
    void watchdog() const { send("WATCHDOG=1"); }
    void stopping() const { send("STOPPING=1"); }

    // How often the service manager wants WATCHDOG=1, or nothing.
    std::optional<std::chrono::microseconds> watchdog_period() const { return watchdog_; }

  private:
    void send(const std::string& message) const;

    std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace zol::monitor
