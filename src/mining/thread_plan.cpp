#include "mining/thread_plan.hpp"

#include "utils/cpu_affinity.hpp"
#include "utils/cpu_topology.hpp"

namespace zol {

ThreadPlan plan_threads(const MinerConfig& config) {
    ThreadPlan plan;
    plan.lanes = config.intensity == 0 ? 1u : config.intensity;
    plan.count = resolve_thread_count(config.threads, plan.lanes);
    if (config.cpu_affinity) {
        if (auto cpus = parse_cpu_list(*config.cpu_affinity))
            plan.cpus = std::move(cpus).value();
    }
    return plan;
}

}  // namespace zol
