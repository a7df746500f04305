#pragma once

#include <cstdint>

namespace zol {

// The number of hashing threads to start: `configured` when it is not 0,
// otherwise the smaller of the processors this process may run on and what
// the caches hold (one 2 MiB scratchpad per thread); at least 1.
std::uint64_t resolve_thread_count(std::uint64_t configured);

}  // namespace zol
