/*
 * Tries the JIT in a forked child and returns the verdict as a value. Both check_randomx_jit
 * overloads settle the flags for one memory mode, then share a comparison that hashes one input
 * twice, compiled and interpreted, inside run_check_in_child. The child sees the built cache or
 * dataset through fork, so nothing is built again. Its only answer is its exit status: 0 means
 * agreement, and the parent turns every other ending into a failed ChildCheck with a reason.
 */
#include "pow/randomx_jit_check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <randomx.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zol {

ChildCheck run_check_in_child(const std::function<bool()>& check,
                              std::chrono::milliseconds timeout) {
    const pid_t pid = fork();
    if (pid < 0)
        return {false, fmt::format("cannot start a child process: {}", std::strerror(errno))};
    if (pid == 0) {
        // The child's own reports (a crash report, say) are not the miner's output.
        const int null_fd = open("/dev/null", O_WRONLY);
        // Without /dev/null the check still runs, with the inherited output.
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        }
        bool passed = false;
        try {
            passed = check();
        } catch (...) {
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be written a second time. An exception leaves `passed` false, so it
        // ends as status 1.
        _exit(passed ? 0 : 1);
    }

    // Bounded wait: poll, then kill a child that takes too long.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return {false, fmt::format("lost the child process: {}", std::strerror(errno))};
        // Tested after waitpid, so a child that has already ended is judged by its result even
        // when the deadline has passed.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait is for reaping the child; otherwise
            // it would stay a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return {false, fmt::format("no answer within {} ms", timeout.count())};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFSIGNALED(status))
        return {false, fmt::format("killed by signal {} ({})", WTERMSIG(status),
                                   strsignal(WTERMSIG(status)))};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {false, "wrong result"};
    return {true, {}};
}

namespace {

// Hashes one input with a JIT machine of `flags` and an interpreter machine,
// in a child process; passes when both agree.
ChildCheck compare_jit_with_interpreter(randomx_flags flags, randomx_cache* cache,
                                        randomx_dataset* dataset,
                                        std::chrono::milliseconds timeout) {
    // Only the JIT bit differs, so both machines read the same memory in the same mode.
    const auto interpreter_flags = static_cast<randomx_flags>(flags & ~RANDOMX_FLAG_JIT);
    return run_check_in_child(
        [&] {
            static constexpr char kInput[] = "zol-miner JIT check";
            unsigned char compiled[RANDOMX_HASH_SIZE];
            unsigned char interpreted[RANDOMX_HASH_SIZE];
            randomx_vm* jit_vm = randomx_create_vm(flags, cache, dataset);
            randomx_vm* interpreter_vm = randomx_create_vm(interpreter_flags, cache, dataset);
            // A machine that cannot be created also comes back as "wrong result". Neither machine
            // is destroyed, as the child's exit frees them.
            if (jit_vm == nullptr || interpreter_vm == nullptr)
                return false;
            randomx_calculate_hash(jit_vm, kInput, sizeof kInput - 1, compiled);
            randomx_calculate_hash(interpreter_vm, kInput, sizeof kInput - 1, interpreted);
            return std::memcmp(compiled, interpreted, sizeof compiled) == 0;
        },
        timeout);
}

}  // namespace

ChildCheck check_randomx_jit(randomx_cache* cache, int vm_flags,
                             std::chrono::milliseconds timeout) {
    // With large pages asked for, machine creation fails where none can be had, which would look
    // like a JIT failure.
    const auto light_flags =
        static_cast<randomx_flags>(vm_flags & ~RANDOMX_FLAG_FULL_MEM & ~RANDOMX_FLAG_LARGE_PAGES);
    return compare_jit_with_interpreter(light_flags, cache, nullptr, timeout);
}

ChildCheck check_randomx_jit(randomx_dataset* dataset, int vm_flags,
                             std::chrono::milliseconds timeout) {
    // Full memory is forced on because the machine gets a dataset and a null cache.
    const auto fast_flags =
        static_cast<randomx_flags>((vm_flags | RANDOMX_FLAG_FULL_MEM) & ~RANDOMX_FLAG_LARGE_PAGES);
    return compare_jit_with_interpreter(fast_flags, nullptr, dataset, timeout);
}

}  // namespace zol
