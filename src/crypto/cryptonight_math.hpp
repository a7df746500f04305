#pragma once
// The integer math of variant 2: the division step and the square root with
// its exact correction. Plain SSE2, shared by both AES paths.

#include <emmintrin.h>

#include <cstdint>

namespace zol::crypto::cn {

// floor(2 * sqrt(2^64 + n)) - 2^33: one double square root on the top 52 bits
// of n, then a correction by at most one either way from exact integer checks.
[[gnu::always_inline]] inline std::uint64_t variant2_sqrt(std::uint64_t n) {
    constexpr std::uint64_t kOne = 0x3FF0000000000000ULL;
    const __m128d x = _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<long long>((n >> 12) + kOne)));
    const __m128d s = _mm_sqrt_sd(_mm_setzero_pd(), x);
    std::uint64_t r =
        (static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_castpd_si128(s))) - kOne) >> 19;
    const std::uint64_t r1 = r >> 1;
    const std::uint64_t r2 = r & 1;
    const std::uint64_t q = r1 * (r1 + r2) + (r << 32);
    const bool too_small = q + (std::uint64_t{1} << 32) < n - r1;
    const bool too_large = q + r2 > n;
    r = r + (too_small ? 1 : 0) - (too_large ? 1 : 0);
    return r;
}

// Quotient (low 32 bits) and remainder (high 32 bits) of c1 by a divisor
// made from c0 and the root carry; the divisor is odd and at least 2^31.
[[gnu::always_inline]] inline std::uint64_t variant2_divide(std::uint64_t c0, std::uint64_t c1,
                                                            std::uint64_t root_carry) {
    const std::uint64_t divisor = ((c0 + (root_carry << 1)) & 0xFFFFFFFFULL) | 0x80000001ULL;
    return (c1 / divisor & 0xFFFFFFFFULL) + ((c1 % divisor) << 32);
}

}  // namespace zol::crypto::cn
