#pragma once
// Variant 2's square-root carry computed exactly, and the numbers where a
// fast computation of it is most likely to go wrong.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zol::crypto::test {

// Exact floor(sqrt(2^66 + 4n)) - 2^33, with 128-bit integers.
inline std::uint64_t exact_root(std::uint64_t n) {
    const unsigned __int128 x =
        (static_cast<unsigned __int128>(1) << 66) + 4 * static_cast<unsigned __int128>(n);
    auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(x)));
    while (static_cast<unsigned __int128>(r) * r > x)
        --r;
    while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= x)
        ++r;
    return r - (std::uint64_t{1} << 33);
}

// The ends of the range, the numbers on either side of each n where
// 2^66 + 4n reaches a new square (for small, large and random roots), and
// random numbers.
inline std::vector<std::uint64_t> root_cases() {
    std::vector<std::uint64_t> inputs = {0,
                                         1,
                                         2,
                                         3,
                                         ~std::uint64_t{0},
                                         ~std::uint64_t{0} - 1,
                                         std::uint64_t{1} << 63,
                                         (std::uint64_t{1} << 32) - 1};
    // m = 2^33 + t
    std::mt19937_64 rng(12345);
    const std::uint64_t t_max = 3558067407ULL;  // (sqrt(2^67) - 2^33), rounded down
    std::vector<std::uint64_t> ts = {1, 2, 3, 4, 5, 1000, 1001, t_max - 1, t_max};
    for (int i = 0; i < 2000; ++i)
        ts.push_back(rng() % t_max + 1);
    for (const std::uint64_t t : ts) {
        const unsigned __int128 m = (static_cast<unsigned __int128>(1) << 33) + t;
        const unsigned __int128 excess = m * m - (static_cast<unsigned __int128>(1) << 66);
        const auto n = static_cast<std::uint64_t>((excess + 3) / 4);
        for (const std::uint64_t k : {n - 1, n, n + 1})
            inputs.push_back(k);
    }
    for (int i = 0; i < 20000; ++i)
        inputs.push_back(rng());
    return inputs;
}

}  // namespace zol::crypto::test
