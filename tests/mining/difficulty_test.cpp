#include "mining/difficulty.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

namespace zol {
namespace {

Hash hash_of_words(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) {
    Hash h{};
    const std::array<std::uint64_t, 4> words{w0, w1, w2, w3};
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 8; ++b)
            h[w * 8 + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
    }
    return h;
}

// Schoolbook product in 32-bit limbs: does hash * difficulty overflow 256 bits?
bool reference_meets(const Hash& h, std::uint64_t d) {
    std::array<std::uint64_t, 8> limbs{};
    for (int i = 0; i < 8; ++i) {
        limbs[i] = std::uint64_t{h[4 * i]} | std::uint64_t{h[4 * i + 1]} << 8 |
                   std::uint64_t{h[4 * i + 2]} << 16 | std::uint64_t{h[4 * i + 3]} << 24;
    }
    const std::array<std::uint64_t, 2> dl{d & 0xffffffffu, d >> 32};
    std::array<std::uint64_t, 11> out{};
    for (int i = 0; i < 8; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < 2; ++j) {
            const unsigned __int128 t =
                static_cast<unsigned __int128>(limbs[i]) * dl[j] + out[i + j] + carry;
            out[i + j] = static_cast<std::uint64_t>(t & 0xffffffffu);
            carry = static_cast<std::uint64_t>(t >> 32);
        }
        for (int k = i + 2; carry != 0; ++k) {
            const std::uint64_t t = out[k] + carry;
            out[k] = t & 0xffffffffu;
            carry = t >> 32;
        }
    }
    return out[8] == 0 && out[9] == 0 && out[10] == 0;
}

constexpr std::uint64_t kMax = UINT64_MAX;

TEST(HashMeetsDifficulty, BoundaryCases) {
    struct Case {
        const char* name;
        Hash hash;
        std::uint64_t difficulty;
        bool meets;
    };
    const Case cases[] = {
        {"zero hash, huge difficulty", Hash{}, kMax, true},
        {"max hash, difficulty 1", hash_of_words(kMax, kMax, kMax, kMax), 1, true},
        {"max hash, difficulty 0", hash_of_words(kMax, kMax, kMax, kMax), 0, true},
        {"difficulty 2, top bit clear", hash_of_words(kMax, kMax, kMax, kMax >> 1), 2, true},
        {"difficulty 2, top bit set", hash_of_words(0, 0, 0, 1ULL << 63), 2, false},
        // floor((2^256 - 1) / 3) is 0x55...55; one more overflows only through
        // the carries out of the lower words.
        {"third of the range",
         hash_of_words(0x5555555555555555ULL, 0x5555555555555555ULL, 0x5555555555555555ULL,
                       0x5555555555555555ULL),
         3, true},
        {"third of the range + 1",
         hash_of_words(0x5555555555555556ULL, 0x5555555555555555ULL, 0x5555555555555555ULL,
                       0x5555555555555555ULL),
         3, false},
        // (2^64 - 1) * (2^192 + 2^128 + 2^64 + 1) = 2^256 - 1 exactly.
        {"all-ones words times 2^64-1", hash_of_words(1, 1, 1, 1), kMax, true},
        {"all-ones words + 1 times 2^64-1", hash_of_words(2, 1, 1, 1), kMax, false},
        {"top word product overflows alone", hash_of_words(0, 0, 0, 2), 1ULL << 63, false},
        {"top word exactly fills", hash_of_words(0, 0, 0, 1), kMax, true},
        {"top word fills, lower words carry", hash_of_words(0, 0, 2, 1), kMax, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hash_meets_difficulty(c.hash, c.difficulty), c.meets) << c.name;
        EXPECT_EQ(reference_meets(c.hash, c.difficulty), c.meets) << "reference: " << c.name;
    }
}

TEST(HashMeetsDifficulty, AgreesWithFullProductOnRandomInputs) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        // Small top words and wide difficulties put most products near 2^256.
        const int shift = static_cast<int>(rng() % 64);
        const std::uint64_t d = rng() >> shift;
        const std::uint64_t top = d == 0 ? rng() : (kMax / d) + (rng() % 3) - 1;
        const Hash h = hash_of_words(rng(), rng(), rng(), top);
        ASSERT_EQ(hash_meets_difficulty(h, d), reference_meets(h, d)) << "difficulty " << d;
    }
}

}  // namespace
}  // namespace zol
