/*
 * Turns the miner's options into a thread layout. Lanes are settled first because the thread count
 * depends on them, and the tuner in turn is given that count.
 */
#include "mining/thread_plan.hpp"

#include <cstdlib>

#include "utils/cpu_affinity.hpp"
#include "utils/cpu_topology.hpp"
#include "utils/processor_model.hpp"

namespace zol {

ThreadPlan plan_threads(const MinerConfig& config, const TunerTimings& tuning) {
    ThreadPlan plan;
    plan.lanes = config.intensity.value_or(1);
    if (plan.lanes == 0)
        plan.lanes = 1;
    plan.count = resolve_thread_count(config.threads, plan.lanes);
    // No fixed intensity means it is tuned, starting from the one lane set above.
    if (!config.intensity) {
        TunerSettings settings;
        settings.timings = tuning;
        settings.threads = plan.count;
        settings.processor = processor_model();
        // Without a cache file path the tuner is still created, just with no cache set.
        if (auto file = intensity_cache_file(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME")))
            settings.cache.emplace(std::move(*file));
        plan.tuner = std::make_shared<IntensityTuner>(std::move(settings));
    }
    if (config.cpu_affinity) {
        if (auto cpus = parse_cpu_list(*config.cpu_affinity))
            plan.cpus = std::move(cpus).value();
    }
    return plan;
}

}  // namespace zol
