/*
 * Replaces two hooks in a set of RandomX options with callbacks that feed a telemetry record.
 */
#include "mining/randomx_telemetry.hpp"

#include <string>

namespace zol {

RandomXOptions with_telemetry(RandomXOptions options,
                              const std::shared_ptr<monitor::Telemetry>& telemetry) {
    if (!telemetry)
        return options;
    // Each lambda owns a shared_ptr, so the record lives while the hooks do.
    options.on_pause = [telemetry](bool paused) { telemetry->hashing_paused(paused); };
    options.on_rebuilt = [telemetry](RandomXMode mode, double seconds) {
        telemetry->randomx_built(std::string(randomx_mode_name(mode)), seconds);
    };
    return options;
}

}  // namespace zol
