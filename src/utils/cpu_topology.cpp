#include "utils/cpu_topology.hpp"

#include <hwloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zol {
namespace {

// Each hash in flight works in a 2 MiB scratchpad that should stay in cache.
constexpr std::uint64_t kScratchpadBytes = 2u * 1024 * 1024;

std::uint64_t processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<std::uint64_t>(count);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

bool non_inclusive(hwloc_obj_t cache) {
    const char* inclusive = hwloc_obj_get_info_by_name(cache, "Inclusive");
    return inclusive != nullptr && std::strcmp(inclusive, "0") == 0;
}

bool has_l3_ancestor(hwloc_obj_t obj) {
    for (hwloc_obj_t p = obj->parent; p != nullptr; p = p->parent) {
        if (p->type == HWLOC_OBJ_L3CACHE)
            return true;
    }
    return false;
}

// Bytes of last-level cache the scratchpads can use: every L3, plus the L2
// caches that add capacity of their own (under a non-inclusive L3, or with no
// L3 above them). 0 when the topology does not tell.
std::uint64_t usable_cache_bytes() {
    hwloc_topology_t topology;
    if (hwloc_topology_init(&topology) != 0)
        return 0;
    std::uint64_t total = 0;
    if (hwloc_topology_load(topology) == 0) {
        hwloc_obj_t l3 = nullptr;
        while ((l3 = hwloc_get_next_obj_by_type(topology, HWLOC_OBJ_L3CACHE, l3)) != nullptr) {
            total += l3->attr->cache.size;
        }
        hwloc_obj_t l2 = nullptr;
        while ((l2 = hwloc_get_next_obj_by_type(topology, HWLOC_OBJ_L2CACHE, l2)) != nullptr) {
            if (!has_l3_ancestor(l2)) {
                total += l2->attr->cache.size;
                continue;
            }
            hwloc_obj_t parent = l2->parent;
            while (parent != nullptr && parent->type != HWLOC_OBJ_L3CACHE)
                parent = parent->parent;
            if (parent != nullptr && non_inclusive(parent))
                total += l2->attr->cache.size;
        }
    }
    hwloc_topology_destroy(topology);
    return total;
}

}  // namespace

std::uint64_t threads_for_cache(std::uint64_t processors, std::uint64_t cache_bytes,
                                std::uint32_t lanes) {
    if (cache_bytes == 0)
        return std::max<std::uint64_t>(1, processors);
    const std::uint64_t per_thread = std::max<std::uint32_t>(lanes, 1) * kScratchpadBytes;
    return std::max<std::uint64_t>(1, std::min(processors, cache_bytes / per_thread));
}

std::uint64_t resolve_thread_count(std::uint64_t configured, std::uint32_t lanes) {
    if (configured != 0)
        return configured;
    return threads_for_cache(processors_available(), usable_cache_bytes(), lanes);
}

}  // namespace zol
