#pragma once
// Argon2's block function (version 0x13): out = P(prev ^ ref) ^ prev ^ ref,
// XORed into the old `out` as well when `keep_old` (the passes after the
// first). P is the Blake2b round, without message, over the rows and then
// the columns of the block seen as 8 x 8 pairs of 64-bit words.

#include <cstdint>

namespace zol::crypto::rx {

void argon2_block_portable(const std::uint64_t* prev, const std::uint64_t* ref, std::uint64_t* out,
                           bool keep_old);

// The same with 256-bit vectors; only for processors with AVX2.
void argon2_block_avx2(const std::uint64_t* prev, const std::uint64_t* ref, std::uint64_t* out,
                       bool keep_old);

}  // namespace zol::crypto::rx
