/*
 * Runs a shell command and collects its exit status and output.
 */
#include "rig.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace zol::test {

Ran run_shell(const std::string& command) {
    Ran ran;
    // Sends stderr into the pipe too, since popen only reads stdout.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return ran;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        ran.output += buffer;
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and gives -1.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

}  // namespace zol::test
