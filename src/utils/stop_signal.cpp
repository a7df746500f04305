#include "utils/stop_signal.hpp"

namespace zol {

// The callback runs under the lock, so a stage that replaces it (and may
// then destroy what the old one pointed at) waits for a running one to end.
void StopSignal::on_stop(std::function<void()> on_stop) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(on_stop);
    if (requested_ && callback_)
        callback_();
}

void StopSignal::request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (callback_)
        callback_();
}

bool StopSignal::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

}  // namespace zol
