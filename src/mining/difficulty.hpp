#pragma once

#include <cstdint>

#include "randomx/pow_engine.hpp"

namespace zol {

// True when the hash, read as a 256-bit little-endian number, times
// `difficulty` stays below 2^256.
bool hash_meets_difficulty(const Hash& hash, std::uint64_t difficulty);

}  // namespace zol
