#pragma once
// The CryptoNight slow hash, variants 0, 1, 2 and CryptoNight-R, with
// hardware-AES and software-AES paths, one or several hashes at a time.
//
// The AES path and, for CryptoNight-R, compiled program or interpreter are
// chosen once per process from zol_USE_SOFTWARE_AES and zol_USE_CNV4_JIT.

#include <cstddef>
#include <cstdint>

#include "crypto/cn_variant.hpp"

namespace zol::crypto {

// Hashes with up to this many lanes keep that many scratchpads per thread.
inline constexpr std::size_t kMaxLanes = 5;

// The hash of `length` bytes. `height` seeds the CryptoNight-R program and is
// ignored by the other variants. V1 needs at least kVariant1MinimumInput
// bytes: callers check lengths, a shorter input ends the process.
void cryptonight_hash(const void* data, std::size_t length, std::uint8_t out[32], CnVariant variant,
                      std::uint64_t height);

// The hash of a finished 200-byte Keccak state instead of an input. V1 reads
// its tweak from bytes 35..42 of the state, where it would read the input.
void cryptonight_hash_prehashed(const std::uint8_t state[200], std::uint8_t out[32],
                                CnVariant variant, std::uint64_t height);

// Hashes `lanes` (1..kMaxLanes) inputs of `length` bytes each at once in the
// calling thread: outputs[i] is the hash of inputs[i]. One main loop advances
// all of them, each on its own scratchpad, so their memory waits overlap.
void cryptonight_hash_lanes(const std::uint8_t* const* inputs, std::size_t length,
                            std::uint8_t (*outputs)[32], std::size_t lanes, CnVariant variant,
                            std::uint64_t height);

// Allocates the calling thread's memory for `lanes` scratchpads (and the code
// area) if it does not have it yet. The first hash does this itself. Throws
// std::bad_alloc when the memory cannot be had.
void cryptonight_alloc_scratchpad(std::size_t lanes = 1);

}  // namespace zol::crypto
