#pragma once
// Runs a check in a child process, so that code the kernel would kill (a
// thread whose stack pointer leaves its stack is killed on some machines)
// cannot take the miner with it. Used to try the RandomX JIT before the
// hashing threads run it.

#include <chrono>
#include <functional>
#include <string>

struct randomx_cache;
struct randomx_dataset;

namespace zol {

struct ChildCheck {
    bool passed = false;
    std::string reason;  // why it did not pass, e.g. "killed by signal 9"
};

// Forks, runs `check` in the child and passes when it returns true. A child
// that is killed, exits otherwise, or runs past `timeout` (then killed) fails
// the check; so does a failed fork. The child only runs `check` and _exit(2).
ChildCheck run_check_in_child(const std::function<bool()>& check,
                              std::chrono::milliseconds timeout);

// Hashes one input in light mode with a machine of `vm_flags` (JIT included)
// and with the interpreter on the same initialised cache, in a child process;
// passes when both run and agree.
ChildCheck check_randomx_jit(randomx_cache* cache, int vm_flags,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The same in fast mode, on a built dataset.
ChildCheck check_randomx_jit(randomx_dataset* dataset, int vm_flags,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace zol
