#pragma once

#include <functional>

namespace zol {

// Installs the process's single handler for SIGINT and SIGTERM. Each Ctrl+C
// logs "Received Ctrl+C, stopping miner...", each SIGTERM "Received SIGTERM,
// stopping miner...", and both run `on_interrupt` on the handler's own
// thread; `on_interrupt` only stores into atomics.
void install_interrupt_handler(std::function<void()> on_interrupt);

}  // namespace zol
