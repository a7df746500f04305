#pragma once
// The RandomX cache: the memory of Argon2d (one lane, 262144 blocks of
// 1 KiB, three passes, version 0x13, salt "RandomX\x03") for a key, without
// Argon2's final tag. The dataset builder reads it as 64-byte lines.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zol::crypto::rx {

inline constexpr std::size_t kArgonBlocks = 262144;
inline constexpr std::size_t kArgonBlockWords = 128;  // 1 KiB
inline constexpr std::size_t kCacheBytes = kArgonBlocks * kArgonBlockWords * 8;

// Fills `memory` (kCacheBytes, 64-byte aligned) for `key`. `avx2` picks the
// vector form of the block function; both give the same memory.
void fill_argon2_cache(std::span<const std::uint8_t> key, std::uint64_t* memory, bool avx2);

}  // namespace zol::crypto::rx
