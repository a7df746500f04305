// zol-miner: command-line CPU miner for Zolnet.
#include <exception>
#include <memory>
#include <string>

#include "main/fatal.hpp"
#include "main/startup.hpp"
#include "utils/runtime.hpp"

int main(int argc, char** argv) {
    std::unique_ptr<zol::Runtime> runtime;
    try {
        runtime = std::make_unique<zol::Runtime>();
    } catch (const std::exception& e) {
        zol::fatal(std::string("Failed building the Runtime: ") + e.what());
    }
    // The task only borrows the Runtime, so it is shut down after the task has returned; the
    // task's status then becomes the exit code.
    const int status = zol::run_main_task(argc, argv, *runtime);
    runtime->shutdown();
    return status;
}
