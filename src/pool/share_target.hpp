#pragma once
// The share target of the standard pool dialect: a "target" text of 8 hex
// digits (a little-endian 32-bit value t, the compact form) or 16 hex digits
// (a little-endian 64-bit bound). A hash is a share when its last 8 bytes,
// read as a little-endian 64-bit number, are below the bound.

#include <cstdint>
#include <string_view>

#include "pow/pow_engine.hpp"
#include "utils/result.hpp"

namespace zol {

// The 64-bit bound of a target text. 8 digits: (2^64 - 1) / ((2^32 - 1) / t);
// 16 digits: the value itself. Fails for another length, a character that
// is not a hex digit, or a zero target (which no hash could meet).
Result<std::uint64_t> decode_share_target(std::string_view target);

// The difficulty a bound stands for: (2^64 - 1) / bound (bound > 0).
std::uint64_t difficulty_of_bound(std::uint64_t bound);

}  // namespace zol
