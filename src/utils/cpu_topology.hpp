#pragma once

#include <cstdint>

namespace zol {

// The number of hashing threads to start: `configured` when it is not 0,
// otherwise the smaller of the processors this process may run on and what
// the caches hold with `lanes` 2 MiB scratchpads per thread; at least 1.
std::uint64_t resolve_thread_count(std::uint64_t configured, std::uint32_t lanes = 1);

// The sizing rule behind it: min(processors, cache / (lanes x 2 MiB)), at
// least 1; a cache of 0 bytes (unknown) leaves the processors alone.
std::uint64_t threads_for_cache(std::uint64_t processors, std::uint64_t cache_bytes,
                                std::uint32_t lanes);

}  // namespace zol
