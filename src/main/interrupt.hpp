#pragma once

#include <functional>

namespace zol {

// Installs the process's single handler for SIGINT and SIGTERM, or, once it
// is installed, replaces its callback. Each Ctrl+C logs "Received Ctrl+C,
// stopping miner...", each SIGTERM "Received SIGTERM, stopping miner...", and
// both run `on_interrupt` on the handler's own thread; `on_interrupt` only
// stores into atomics or cuts requests short. Start-up installs it with no
// callback before anything that can wait, and each stage that can be stopped
// sets its own: a stop that came before a callback was set runs that
// callback at once, on the calling thread.
void install_interrupt_handler(std::function<void()> on_interrupt);

// Installs the handler for SIGHUP on the same thread: each SIGHUP runs
// `on_hangup` there (reopening the log file). Without this call SIGHUP keeps
// its default action.
void install_hangup_handler(std::function<void()> on_hangup);

}  // namespace zol
