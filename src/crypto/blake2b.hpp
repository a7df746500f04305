#pragma once
// Blake2b (unkeyed) with any digest length from 1 to 64 bytes: RandomX hashes
// its input to 64 bytes, its register file to 64 bytes between programs and
// to 32 bytes for the result. One call hashes the concatenated parts.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace zol::crypto {

// Writes the out.size()-byte digest (1..64) of the concatenated parts.
void blake2b(std::span<std::uint8_t> out,
             std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace zol::crypto
