#pragma once
// The CryptoNight slow hash, variants 0, 1, 2 (3 as 2) and CryptoNight-R
// (4, 5 as 4), with hardware-AES and software-AES paths.

#include <cstddef>
#include <cstdint>

namespace zol::crypto {

void cryptonight_hash(const void* data, std::size_t length, std::uint8_t out[32], int variant,
                      int prehashed, std::uint64_t height);

// Allocates the calling thread's scratchpad and code area if it has none yet.
void cryptonight_alloc_scratchpad();

}  // namespace zol::crypto
