/*
 * Passes messages to systemd through sd_notify, and keeps the watchdog period empty unless the
 * constructor finds one enabled.
 */
#include "monitor/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace zol::monitor {

ServiceNotifier::ServiceNotifier() {
    std::uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdog_ = std::chrono::microseconds(usec);
}

void ServiceNotifier::send(const std::string& message) const {
    ::sd_notify(0, message.c_str());
}

}  // namespace zol::monitor
