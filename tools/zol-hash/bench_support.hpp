#pragma once
// What both benchmarks of zol-hash share: the default thread count and the
// median of repeated runs.

#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace zol::tools {

// The processors this process may run on (its affinity mask).
inline unsigned usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

// The median of `values` (not empty); the mean of the middle two for an even count.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace zol::tools
