/*
 * Drives one child process in a loop of waits on its standard error until it ends, is stopped or
 * runs out of time. An interrupt is sent at most once and the loop goes on, while a stop or a
 * timeout kills the child.
 */
#include "support/process_runner.hpp"

#include <algorithm>

#include "support/child_process.hpp"

namespace zol::test {

RunResult run_process(const std::string& program, const RunOptions& options) {
    ChildProcess child(
        {program, options.args, options.env, options.stdout_tty, options.stderr_tty});
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // An unset option is empty, and find would report an empty text as present at once.
    const auto holds = [](const std::string& err, const std::string& text) {
        return !text.empty() && err.find(text) != std::string::npos;
    };
    bool interrupted = false;
    while (true) {
        // All rounds share one deadline, so an interrupt does not extend the time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        bool interrupt_due = false;
        bool stop_due = false;
        child.wait_until(
            [&](const std::string&, const std::string& err) {
                interrupt_due = !interrupted && holds(err, options.interrupt_after);
                stop_due = holds(err, options.stop_after);
                return interrupt_due || stop_due;
            },
            std::max(left, std::chrono::milliseconds(0)));
        if (interrupt_due) {
            interrupted = true;
            child.interrupt();
        }
        if (stop_due) {
            result.stopped = true;
            child.kill();
            break;
        }
        if (interrupt_due)
            continue;
        if (!child.output_ended()) {
            result.timed_out = true;
            child.kill();
        }
        break;
    }
    // wait_exit() joins the reader, so the output copied below is complete.
    result.status = child.wait_exit(std::chrono::seconds(10)).value_or(-1);
    result.out = child.out();
    result.err = child.err();
    return result;
}

}  // namespace zol::test
