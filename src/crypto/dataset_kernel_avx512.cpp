#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/argon2_fill.hpp"
#include "crypto/dataset_item_loops.hpp"

// Everything below is built for AVX-512 F and DQ and runs only where the
// processor has them.
#pragma GCC target("avx512f,avx512dq")

namespace zol::crypto::rx {
namespace {

// The shifts, rotations and 32-bit multiplications take their zero-masking
// forms with every lane selected: the same instructions as the plain forms,
// whose GCC 12 definitions merge into an undefined vector that its
// uninitialised-value analysis reports wherever they are inlined.
struct Avx512 {
    using T = __m512i;
    static constexpr unsigned kLanes = 8;
    static constexpr __mmask8 kAll = 0xff;
    static T load(const std::uint64_t* p) { return _mm512_load_si512(p); }
    static void store(std::uint64_t* p, T v) { _mm512_store_si512(p, v); }
    static T set1(std::uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
    static T add(T a, T b) { return _mm512_add_epi64(a, b); }
    static T sub(T a, T b) { return _mm512_sub_epi64(a, b); }
    static T xor_(T a, T b) { return _mm512_xor_si512(a, b); }
    static T mullo(T a, T b) { return _mm512_mullo_epi64(a, b); }
    static T mulhi_u(T a, T b) {
        const T a_hi = _mm512_maskz_srli_epi64(kAll, a, 32);
        const T b_hi = _mm512_maskz_srli_epi64(kAll, b, 32);
        const T ll = _mm512_maskz_mul_epu32(kAll, a, b);
        const T lh = _mm512_maskz_mul_epu32(kAll, a, b_hi);
        const T hl = _mm512_maskz_mul_epu32(kAll, a_hi, b);
        const T hh = _mm512_maskz_mul_epu32(kAll, a_hi, b_hi);
        const T t = _mm512_add_epi64(hl, _mm512_maskz_srli_epi64(kAll, ll, 32));
        const T w = _mm512_add_epi64(_mm512_and_si512(t, _mm512_set1_epi64(0xffffffff)), lh);
        return _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_maskz_srli_epi64(kAll, t, 32)),
                                _mm512_maskz_srli_epi64(kAll, w, 32));
    }
    static T mulhi_s(T a, T b) {
        const T fix = _mm512_add_epi64(_mm512_and_si512(_mm512_maskz_srai_epi64(kAll, a, 63), b),
                                       _mm512_and_si512(_mm512_maskz_srai_epi64(kAll, b, 63), a));
        return _mm512_sub_epi64(mulhi_u(a, b), fix);
    }
    static T rotr(T a, unsigned n) {
        return _mm512_maskz_rorv_epi64(kAll, a, _mm512_set1_epi64(static_cast<long long>(n)));
    }
    static T shl(T a, unsigned n) {
        return _mm512_maskz_sll_epi64(kAll, a, _mm_cvtsi32_si128(static_cast<int>(n)));
    }
};

#include "crypto/dataset_kernel.inl"

}  // namespace

void build_items_avx512(const ItemWork& work) {
    ItemLoop<Avx512, 32>::build(work);
}

}  // namespace zol::crypto::rx
