#pragma once
// The AES-based generators and fingerprint of a RandomX hash, with AES-NI
// (callers check aes_ni_here()): the 1-round generator that fills the
// scratchpad, the 4-round generator that programs the machine, and the
// 1-round fingerprint of the finished scratchpad. Every 64-byte state is
// four 16-byte columns in memory order.

#include <cstddef>
#include <cstdint>

namespace zol::crypto::rx {

bool aes_ni_here();

// Writes `bytes` (a multiple of 64) from the 1-round generator seeded with
// `state`, which is left holding the generator's final state.
void aes_fill_1r(std::uint8_t state[64], void* out, std::size_t bytes);

// The same with the 4-round generator.
void aes_fill_4r(std::uint8_t state[64], void* out, std::size_t bytes);

// The 64-byte fingerprint of `bytes` (a multiple of 64) at `in`.
void aes_hash_1r(const void* in, std::size_t bytes, std::uint8_t out[64]);

// One pass over a finished scratchpad: writes its fingerprint to `hash_out`
// and refills it in place from the 1-round generator seeded with `state`
// (left as its final state), as aes_hash_1r followed by aes_fill_1r would.
void aes_hash_then_fill_1r(void* memory, std::size_t bytes, std::uint8_t hash_out[64],
                           std::uint8_t state[64]);

}  // namespace zol::crypto::rx
