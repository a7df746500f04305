/*
 * Gives the shared item loop its arithmetic on four 64-bit lanes and instantiates that loop for
 * AVX2. AVX2 has no 64-bit multiply, so the products are pieced together from 32x32-bit ones, and
 * the signed high half is the unsigned one corrected.
 */
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/argon2_fill.hpp"
#include "crypto/dataset_item_loops.hpp"

// Everything below is built for AVX2 and runs only where the processor has it.
#pragma GCC target("avx2")

namespace zol::crypto::rx {
namespace {

struct Avx2 {
    using T = __m256i;
    static constexpr unsigned kLanes = 4;
    static T load(const std::uint64_t* p) {
        return _mm256_load_si256(reinterpret_cast<const T*>(p));
    }
    static void store(std::uint64_t* p, T v) { _mm256_store_si256(reinterpret_cast<T*>(p), v); }
    static T set1(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
    static T add(T a, T b) { return _mm256_add_epi64(a, b); }
    static T sub(T a, T b) { return _mm256_sub_epi64(a, b); }
    static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
    static T mullo(T a, T b) {
        // The product of the two high halves is left out because it only reaches bits 64 and up; a
        // carry lost from this sum would be shifted out anyway.
        const T cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                         _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
        return _mm256_add_epi64(_mm256_mul_epu32(a, b), _mm256_slli_epi64(cross, 32));
    }
    static T mulhi_u(T a, T b) {
        const T a_hi = _mm256_srli_epi64(a, 32);
        const T b_hi = _mm256_srli_epi64(b, 32);
        const T ll = _mm256_mul_epu32(a, b);
        const T lh = _mm256_mul_epu32(a, b_hi);
        const T hl = _mm256_mul_epu32(a_hi, b);
        const T hh = _mm256_mul_epu32(a_hi, b_hi);
        const T t = _mm256_add_epi64(hl, _mm256_srli_epi64(ll, 32));
        // Adding only the low half of t keeps the sum within 64 bits, as (2^32 - 1)^2 + 2^32 - 1
        // is below 2^64.
        const T w = _mm256_add_epi64(_mm256_and_si256(t, _mm256_set1_epi64x(0xffffffff)), lh);
        return _mm256_add_epi64(_mm256_add_epi64(hh, _mm256_srli_epi64(t, 32)),
                                _mm256_srli_epi64(w, 32));
    }
    static T mulhi_s(T a, T b) {
        const T zero = _mm256_setzero_si256();
        // Read as unsigned, a negative a is 2^64 too large, which adds b to the high half, and
        // likewise for b. For a = -1, b = 2 the unsigned high half is 1 and fix is 2, giving -1.
        const T fix = _mm256_add_epi64(_mm256_and_si256(_mm256_cmpgt_epi64(zero, a), b),
                                       _mm256_and_si256(_mm256_cmpgt_epi64(zero, b), a));
        return _mm256_sub_epi64(mulhi_u(a, b), fix);
    }
    static T rotr(T a, unsigned n) {
        // With n = 0 the left shift is by 64, which yields zero here, so a comes back unchanged.
        return _mm256_or_si256(_mm256_srl_epi64(a, _mm_cvtsi32_si128(static_cast<int>(n))),
                               _mm256_sll_epi64(a, _mm_cvtsi32_si128(static_cast<int>(64 - n))));
    }
    static T shl(T a, unsigned n) {
        return _mm256_sll_epi64(a, _mm_cvtsi32_si128(static_cast<int>(n)));
    }
};

#include "crypto/dataset_kernel.inl"

}  // namespace

void build_items_avx2(const ItemWork& work) {
    ItemLoop<Avx2, 64>::build(work);
}

}  // namespace zol::crypto::rx
