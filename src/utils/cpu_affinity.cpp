/*
 * Turns a processor list into numbers, compares them with the calling thread's affinity mask, and
 * binds a thread to one processor through hwloc. Parsing knows nothing of the machine, so a number
 * that parses can still be refused by check_cpus_allowed or fail to bind. Failures come back as
 * Result errors, except in allowed_cpus, which returns an empty list. Check before pinning,
 * because a pinned thread's own mask holds just its one processor.
 */
#include "utils/cpu_affinity.hpp"

#include <hwloc.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "utils/quote.hpp"

namespace zol {
namespace {

Error list_error(std::string_view text, const std::string& reason) {
    return make_error("Invalid processor list " + quote_escaped(text) + ": " + reason);
}

// A whole processor number: digits only, at most kMaxProcessorNumber.
Result<unsigned> parse_number(std::string_view text, std::string_view whole) {
    if (text.empty())
        return list_error(whole, "a processor number is missing");
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return list_error(whole, quote_escaped(text) + " is not a processor number");
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // After the digit test above, from_chars can fail only by overflow, so a number too big for
    // unsigned gets the same message as 1024.
    if (ec != std::errc{} || end != text.data() + text.size() || value > kMaxProcessorNumber) {
        return list_error(whole, "processor " + std::string(text) + " is above " +
                                     std::to_string(kMaxProcessorNumber));
    }
    return value;
}

}  // namespace

Result<std::vector<unsigned>> parse_cpu_list(std::string_view text) {
    if (text.empty())
        return list_error(text, "the list is empty");
    std::vector<unsigned> cpus;
    // One flag for each number from 0 to kMaxProcessorNumber; the bound in parse_number keeps
    // seen[cpu] inside the vector.
    std::vector<bool> seen(kMaxProcessorNumber + 1, false);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // After a trailing comma, as in "0,", start equals the size of the text and the item is
        // empty, which parse_number reports as a missing number.
        const std::string_view item =
            text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        const std::size_t dash = item.find('-');
        auto first = parse_number(item.substr(0, dash), text);
        if (!first)
            return first.take_error();
        unsigned last = *first;
        if (dash != std::string_view::npos) {
            // Only the first dash splits the item, so "1-2-3" leaves "2-3" as the end, which fails
            // the digit test.
            auto end = parse_number(item.substr(dash + 1), text);
            if (!end)
                return end.take_error();
            if (*end < *first) {
                return list_error(text, "the range " + std::string(item) + " runs backwards");
            }
            last = *end;
        }
        for (unsigned cpu = *first; cpu <= last; ++cpu) {
            if (seen[cpu])
                return list_error(text, "processor " + std::to_string(cpu) + " is listed twice");
            seen[cpu] = true;
            cpus.push_back(cpu);
        }
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return cpus;
}

std::vector<unsigned> allowed_cpus() {
    std::vector<unsigned> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 means the calling thread. The empty list returned on failure makes
    // check_cpus_allowed refuse any list that is not empty.
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

Result<void> check_cpus_allowed(const std::vector<unsigned>& cpus,
                                const std::vector<unsigned>& allowed) {
    for (const unsigned cpu : cpus) {
        if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
            return make_error("Processor " + std::to_string(cpu) +
                              " is not available to this process");
        }
    }
    return {};
}

Result<void> check_cpus_allowed(const std::vector<unsigned>& cpus) {
    return check_cpus_allowed(cpus, allowed_cpus());
}

Result<void> pin_current_thread(unsigned cpu) {
    hwloc_topology_t topology = nullptr;
    if (hwloc_topology_init(&topology) != 0)
        return make_error("Cannot pin to processor " + std::to_string(cpu) + ": no topology");
    const auto destroy_topology = [](hwloc_topology_t t) { hwloc_topology_destroy(t); };
    // Owned from here on, so every return below destroys the topology. It is declared before the
    // bitmap and therefore outlives it.
    std::unique_ptr<hwloc_topology, decltype(destroy_topology)> owned(topology, destroy_topology);
    if (hwloc_topology_load(topology) != 0)
        return make_error("Cannot pin to processor " + std::to_string(cpu) + ": no topology");

    const auto free_bitmap = [](hwloc_bitmap_t b) { hwloc_bitmap_free(b); };
    std::unique_ptr<hwloc_bitmap_s, decltype(free_bitmap)> set(hwloc_bitmap_alloc(), free_bitmap);
    // hwloc numbers the bits of a CPU set as the operating system does, so cpu needs no
    // translation.
    if (!set || hwloc_bitmap_only(set.get(), cpu) != 0)
        return make_error("Cannot pin to processor " + std::to_string(cpu) + ": out of memory");
    if (hwloc_set_cpubind(topology, set.get(), HWLOC_CPUBIND_THREAD) != 0) {
        return make_error("Cannot pin to processor " + std::to_string(cpu) + ": " +
                          std::string(std::strerror(errno)));
    }
    return {};
}

}  // namespace zol
