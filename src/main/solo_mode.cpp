#include "main/modes.hpp"

namespace zol {

// Placeholder until solo mining lands.
Result<void> run_solo_mode(MinerConfig, Runtime&) {
    return make_error("Solo mode is not available yet");
}

}  // namespace zol
