#pragma once

#include <cstdint>

#include "pow/pow_engine.hpp"

namespace zol {

// True when the hash, read as a 256-bit little-endian number, times
// `difficulty` stays below 2^256.
bool hash_meets_difficulty(const Hash& hash, std::uint64_t difficulty);

// True when the hash's last 8 bytes, read as a little-endian 64-bit number,
// are below `bound` (the share test of pools that send a target).
bool hash_below_bound(const Hash& hash, std::uint64_t bound);

}  // namespace zol
