#pragma once
// The four final hashes of CryptoNight, chosen by the low two bits of the
// first state byte: BLAKE-256, Grostl-256, JH-256, Skein-512-256.

#include <cstddef>
#include <cstdint>

namespace zol::crypto {

using FinalHash = void (*)(const std::uint8_t* in, std::size_t len, std::uint8_t out[32]);

void hash_extra_blake(const std::uint8_t* in, std::size_t len, std::uint8_t out[32]);
void hash_extra_groestl(const std::uint8_t* in, std::size_t len, std::uint8_t out[32]);
void hash_extra_jh(const std::uint8_t* in, std::size_t len, std::uint8_t out[32]);
void hash_extra_skein(const std::uint8_t* in, std::size_t len, std::uint8_t out[32]);

inline constexpr FinalHash final_hashes[4] = {hash_extra_blake, hash_extra_groestl, hash_extra_jh,
                                              hash_extra_skein};

}  // namespace zol::crypto
