#pragma once
// Processor lists such as "0,2-3" for pinning hashing threads, and pinning
// the calling thread to one processor.

#include <cstdint>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace zol {

// Processor numbers are the operating system's (as /proc/cpuinfo and
// taskset count them), below this bound.
inline constexpr unsigned kMaxProcessorNumber = 1023;

// Parses comma-separated processor numbers and inclusive ranges "a-b", in the
// order given: "0,2-3" is {0, 2, 3}. Refused: an empty list or item, anything
// but digits, '-' and ',', a range whose end is below its start, a number
// above kMaxProcessorNumber, and a processor listed twice.
Result<std::vector<unsigned>> parse_cpu_list(std::string_view text);

// Checks that this process may run on every listed processor (its affinity
// mask); the error names the first that it may not use.
Result<void> check_cpus_allowed(const std::vector<unsigned>& cpus);

// As check_cpus_allowed, against an explicit set of allowed processors.
Result<void> check_cpus_allowed(const std::vector<unsigned>& cpus,
                                const std::vector<unsigned>& allowed);

// The processors this process may run on, in increasing order.
std::vector<unsigned> allowed_cpus();

// Binds the calling thread to processor `cpu` (through hwloc).
Result<void> pin_current_thread(unsigned cpu);

}  // namespace zol
