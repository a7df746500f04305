#pragma once
// Keccak-f[1600] and the Keccak sponge of the original submission (pad10*1).

#include <cstddef>
#include <cstdint>

namespace zol::crypto {

void keccak_permute(std::uint64_t state[25], int rounds);
void keccak_sponge(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out, int out_len);
// Fills the whole 200-byte state from `in`: the first step of CryptoNight.
void keccak_state_hash(std::uint8_t state[200], const std::uint8_t* in, std::size_t in_len);

}  // namespace zol::crypto
