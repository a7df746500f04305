/*
 * Performs the Argon2 block function with four 64-bit words per vector, so one `mix` call does the
 * work of four scalar ones. Rows lie contiguously in memory and load as whole vectors, whereas
 * columns are assembled from pairs of words and scattered back afterwards. The order of rows
 * before columns and the saved copy for the final XOR must match the portable form, or the two
 * would give different memory.
 */
#include <immintrin.h>

#include "crypto/argon2_block.hpp"

// Everything below is built for AVX2 and runs only where the processor has it.
#pragma GCC target("avx2")

namespace zol::crypto::rx {
namespace {

inline __m256i blamka(__m256i x, __m256i y) {
    // Multiplies the low 32 bits of each 64-bit lane into a full 64-bit product, which is then
    // added twice to give the factor 2.
    const __m256i product = _mm256_mul_epu32(x, y);
    return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(product, product));
}

inline __m256i rotr32(__m256i x) {
    // Rotating by 32 is a swap of the two halves of each 64-bit lane.
    return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
}

inline __m256i rotr24(__m256i x) {
    // Result byte 0 comes from source byte 3, which is a right rotation by 24 bits. The indices
    // repeat because the shuffle works within each 128-bit half.
    const __m256i bytes = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3,
                                           4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, bytes);
}

inline __m256i rotr16(__m256i x) {
    const __m256i bytes = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2,
                                           3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, bytes);
}

inline __m256i rotr63(__m256i x) {
    // A right rotation by 63 is a left rotation by 1: x + x shifts left and the old top bit
    // returns at the bottom.
    return _mm256_or_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x));
}

inline void mix(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = blamka(a, b);
    d = rotr32(_mm256_xor_si256(d, a));
    c = blamka(c, d);
    b = rotr24(_mm256_xor_si256(b, c));
    a = blamka(a, b);
    d = rotr16(_mm256_xor_si256(d, a));
    c = blamka(c, d);
    b = rotr63(_mm256_xor_si256(b, c));
}

// A Blake2b round on a = words 0-3, b = 4-7, c = 8-11, d = 12-15: the
// columns, then the diagonals by rotating b, c and d into place and back.
inline void round(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    mix(a, b, c, d);
    // After the three permutations b holds words 5, 6, 7, 4, c holds 10, 11, 8, 9 and d holds 15,
    // 12, 13, 14, so lane 0 mixes words 0, 5, 10, 15.
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
    mix(a, b, c, d);
    b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
    c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
    d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

inline __m256i load_pairs(const std::uint64_t* low, const std::uint64_t* high) {
    // Each pair needs 16-byte alignment only; a column with an odd number starts 16 bytes past a
    // 32-byte boundary, so a 32-byte aligned load would fault there.
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(low));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(high));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

inline void store_pairs(__m256i v, std::uint64_t* low, std::uint64_t* high) {
    _mm_store_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(v));
    _mm_store_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(v, 1));
}

}  // namespace

void argon2_block_avx2(const std::uint64_t* prev, const std::uint64_t* ref, std::uint64_t* out,
                       bool keep_old) {
    alignas(64) std::uint64_t r[128];
    __m256i t[32];
    for (unsigned i = 0; i < 32; ++i) {
        // The aligned loads require `prev`, `ref` and `out` to lie on 32-byte boundaries.
        const __m256i x =
            _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(prev) + i),
                             _mm256_load_si256(reinterpret_cast<const __m256i*>(ref) + i));
        _mm256_store_si256(reinterpret_cast<__m256i*>(r) + i, x);
        // The old `out` must be read here, because the last loop overwrites it.
        t[i] = keep_old ? _mm256_xor_si256(
                              x, _mm256_load_si256(reinterpret_cast<const __m256i*>(out) + i))
                        : x;
    }
    for (unsigned row = 0; row < 8; ++row) {
        __m256i* w = reinterpret_cast<__m256i*>(r + 16 * row);
        __m256i a = w[0], b = w[1], c = w[2], d = w[3];
        round(a, b, c, d);
        w[0] = a;
        w[1] = b;
        w[2] = c;
        w[3] = d;
    }
    for (unsigned column = 0; column < 8; ++column) {
        std::uint64_t* w = r + 2 * column;
        // Vector a takes words 0, 1, 16 and 17 counted from `w`, the same first four words that
        // the portable form lists for a column.
        __m256i a = load_pairs(w, w + 16);
        __m256i b = load_pairs(w + 32, w + 48);
        __m256i c = load_pairs(w + 64, w + 80);
        __m256i d = load_pairs(w + 96, w + 112);
        round(a, b, c, d);
        store_pairs(a, w, w + 16);
        store_pairs(b, w + 32, w + 48);
        store_pairs(c, w + 64, w + 80);
        store_pairs(d, w + 96, w + 112);
    }
    for (unsigned i = 0; i < 32; ++i) {
        _mm256_store_si256(
            reinterpret_cast<__m256i*>(out) + i,
            _mm256_xor_si256(t[i], _mm256_load_si256(reinterpret_cast<const __m256i*>(r) + i)));
    }
}

}  // namespace zol::crypto::rx
