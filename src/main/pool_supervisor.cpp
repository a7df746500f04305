#include "main/modes.hpp"

namespace zol {

// Placeholder until pool mining lands.
Result<void> run_pool_supervisor(MinerConfig, Runtime&) {
    return make_error("Pool mode is not available yet");
}

}  // namespace zol
