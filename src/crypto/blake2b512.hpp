#pragma once
// Blake2b with a 64-byte digest (OpenSSL's), the hash RandomX builds its
// cache and SuperscalarHash programs with.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace zol::crypto::rx {

using Digest512 = std::array<std::uint8_t, 64>;

// The digest of the concatenated parts.
Digest512 blake2b_512(std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace zol::crypto::rx
