#pragma once
// The scratchpad fill and mix-back of two hashes at once in the 256-bit AES
// instructions (VAES with AVX2): hash 0 in the low 128 bits of every
// register, hash 1 in the high 128 bits, each with its own round keys. One
// hash alone keeps eight blocks in flight, as many as the AES latency lets
// the 128-bit instructions use; two hashes in 256-bit registers do twice the
// work per instruction in the same time. For the hardware AES path.

#include <cstdint>

namespace zol::crypto {

// Whether this processor runs the functions below (VAES and AVX2).
bool scratchpad_pair_available();

// Both hashes' fill: pad[h] from the 128 bytes text[h], keys from key[h]
// (32 bytes). pad[h]: kScratchpadSize bytes, 16-aligned.
void scratchpad_fill_pair(std::uint8_t* const pad[2], const std::uint8_t* const text[2],
                          const std::uint8_t* const key[2]);

// Both hashes' mix-back: text[h] (128 bytes) absorbs pad[h], keys from key[h].
void scratchpad_mix_back_pair(const std::uint8_t* const pad[2], std::uint8_t* const text[2],
                              const std::uint8_t* const key[2]);

}  // namespace zol::crypto
