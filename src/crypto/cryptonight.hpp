#pragma once
// The CryptoNight slow hash, variants 0, 1, 2 and CryptoNight-R, with
// hardware-AES and software-AES paths, one or several hashes at a time, in
// a CryptoNightMemory of the caller's (scratchpad.hpp).

#include <cstddef>
#include <cstdint>

#include "crypto/cn_variant.hpp"
#include "crypto/cryptonight_paths.hpp"
#include "crypto/scratchpad.hpp"

namespace zol::crypto {

// Hashes with up to this many lanes, each on a scratchpad of its own.
inline constexpr std::size_t kMaxLanes = 5;

// Hashes `lanes` (1..kMaxLanes) inputs of `length` bytes each at once in
// `memory`: outputs[i] is the hash of inputs[i]. One main loop advances all
// of them, each on its own scratchpad, so their memory waits overlap.
// `height` seeds the CryptoNight-R program and is ignored by the other
// variants. The memory grows to `lanes` scratchpads if it has fewer (throws
// std::bad_alloc when it cannot) and keeps the code it generates for the
// next hash of the same variant, lanes and height. V1 needs at least
// kVariant1MinimumInput bytes: callers check lengths, a shorter input ends
// the process.
void cryptonight_hash_lanes(CryptoNightMemory& memory, const std::uint8_t* const* inputs,
                            std::size_t length, std::uint8_t (*outputs)[32], std::size_t lanes,
                            CnVariant variant, std::uint64_t height,
                            CryptoNightPaths paths = cryptonight_process_paths());

// The hash of `length` bytes in a memory of its own, for callers that hash
// once: the memory is allocated (std::bad_alloc when it cannot be) and
// released around the one hash.
void cryptonight_hash(const void* data, std::size_t length, std::uint8_t out[32], CnVariant variant,
                      std::uint64_t height, CryptoNightPaths paths = cryptonight_process_paths());

}  // namespace zol::crypto
