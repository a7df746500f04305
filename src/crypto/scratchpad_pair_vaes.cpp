#include "crypto/scratchpad_pair_vaes.hpp"

#include <immintrin.h>

#include <cstddef>

#include "crypto/scratchpad.hpp"

namespace zol::crypto {

bool scratchpad_pair_available() {
    static const bool available = __builtin_cpu_supports("avx2") != 0 &&
                                  __builtin_cpu_supports("vaes") != 0 &&
                                  __builtin_cpu_supports("aes") != 0;
    return available;
}

}  // namespace zol::crypto

// Everything below is built for VAES and AVX2 and runs only where the
// processor has them.
#pragma GCC push_options
#pragma GCC target("aes,avx2,vaes")

namespace zol::crypto {
namespace {

constexpr std::size_t kChunks = kScratchpadSize / 128;

#include "crypto/aes_key_expansion.inl"

// Hash 0's round keys in the low halves, hash 1's in the high halves.
struct PairKeys {
    __m256i k[10];
    explicit PairKeys(const std::uint8_t* const key[2]) {
        __m128i k0[10], k1[10];
        expand_keys(key[0], k0);
        expand_keys(key[1], k1);
        for (int r = 0; r < 10; ++r)
            k[r] = _mm256_set_m128i(k1[r], k0[r]);
    }
};

inline void rounds(__m256i (&x)[8], const PairKeys& keys) {
    for (int r = 0; r < 10; ++r) {
        for (int i = 0; i < 8; ++i)
            x[i] = _mm256_aesenc_epi128(x[i], keys.k[r]);
    }
}

inline __m256i load_pair(const std::uint8_t* low, const std::uint8_t* high) {
    return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(high),
                               reinterpret_cast<const __m128i*>(low));
}

}  // namespace

void scratchpad_fill_pair(std::uint8_t* const pad[2], const std::uint8_t* const text[2],
                          const std::uint8_t* const key[2]) {
    const PairKeys keys(key);
    __m256i x[8];
    for (int i = 0; i < 8; ++i)
        x[i] = load_pair(text[0] + 16 * i, text[1] + 16 * i);
    auto* out0 = reinterpret_cast<__m128i*>(pad[0]);
    auto* out1 = reinterpret_cast<__m128i*>(pad[1]);
    for (std::size_t chunk = 0; chunk < kChunks; ++chunk, out0 += 8, out1 += 8) {
        rounds(x, keys);
        for (int i = 0; i < 8; ++i) {
            _mm_store_si128(out0 + i, _mm256_castsi256_si128(x[i]));
            _mm_store_si128(out1 + i, _mm256_extracti128_si256(x[i], 1));
        }
    }
    _mm256_zeroupper();
}

void scratchpad_mix_back_pair(const std::uint8_t* const pad[2], std::uint8_t* const text[2],
                              const std::uint8_t* const key[2]) {
    const PairKeys keys(key);
    __m256i x[8];
    for (int i = 0; i < 8; ++i)
        x[i] = load_pair(text[0] + 16 * i, text[1] + 16 * i);
    const std::uint8_t* in0 = pad[0];
    const std::uint8_t* in1 = pad[1];
    for (std::size_t chunk = 0; chunk < kChunks; ++chunk, in0 += 128, in1 += 128) {
        for (int i = 0; i < 8; ++i)
            x[i] = _mm256_xor_si256(x[i], load_pair(in0 + 16 * i, in1 + 16 * i));
        rounds(x, keys);
    }
    for (int i = 0; i < 8; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text[0] + 16 * i),
                         _mm256_castsi256_si128(x[i]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(text[1] + 16 * i),
                         _mm256_extracti128_si256(x[i], 1));
    }
    _mm256_zeroupper();
}

}  // namespace zol::crypto

#pragma GCC pop_options
