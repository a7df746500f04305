// JH-256, final version: 42 rounds of the E8 bijection per 512-bit block.
//
// E8 works on the 1024-bit state as 256 four-bit elements. The round
// constants come from the first 256 bits of the fractional part of sqrt(2)
// and the round function R6 with all-zero constants; they are worked out at
// compile time.

#include <array>
#include <cstring>

#include "crypto/crypto_fatal.hpp"
#include "crypto/final_hashes.hpp"

namespace zol::crypto {
namespace {

constexpr std::uint8_t kS[2][16] = {{9, 0, 4, 11, 13, 12, 3, 15, 1, 10, 2, 6, 7, 5, 8, 14},
                                    {3, 12, 6, 13, 5, 7, 1, 9, 15, 2, 0, 4, 11, 10, 14, 8}};

// The linear layer on two elements, bit 0 being the most significant bit of
// an element: D = B ^ f(A), C = A ^ g(D).
constexpr void linear(std::uint8_t& a, std::uint8_t& b) {
    const int a0 = (a >> 3) & 1, a1 = (a >> 2) & 1, a2 = (a >> 1) & 1, a3 = a & 1;
    const int b0 = (b >> 3) & 1, b1 = (b >> 2) & 1, b2 = (b >> 1) & 1, b3 = b & 1;
    const int d0 = b0 ^ a1, d1 = b1 ^ a2, d2 = b2 ^ a3 ^ a0, d3 = b3 ^ a0;
    const int c0 = a0 ^ d1, c1 = a1 ^ d2, c2 = a2 ^ d3 ^ d0, c3 = a3 ^ d0;
    a = static_cast<std::uint8_t>((c0 << 3) | (c1 << 2) | (c2 << 1) | c3);
    b = static_cast<std::uint8_t>((d0 << 3) | (d1 << 2) | (d2 << 1) | d3);
}

// The element permutation P_d = phi_d o P'_d o pi_d; element i moves to
// position perm(i).
template <int N>
constexpr std::array<int, N> make_permutation() {
    std::array<int, N> pi{}, p_prime{}, phi{}, result{};
    for (int i = 0; i < N / 4; ++i) {
        pi[4 * i] = 4 * i;
        pi[4 * i + 1] = 4 * i + 1;
        pi[4 * i + 2] = 4 * i + 3;
        pi[4 * i + 3] = 4 * i + 2;
    }
    for (int i = 0; i < N / 2; ++i) {
        p_prime[2 * i] = i;
        p_prime[2 * i + 1] = i + N / 2;
    }
    for (int i = 0; i < N / 2; ++i)
        phi[i] = i;
    for (int i = N / 4; i < N / 2; ++i) {
        phi[2 * i] = 2 * i + 1;
        phi[2 * i + 1] = 2 * i;
    }
    for (int i = 0; i < N; ++i)
        result[i] = phi[p_prime[pi[i]]];
    return result;
}

constexpr auto kPermutation256 = make_permutation<256>();
constexpr auto kPermutation64 = make_permutation<64>();

// One round R6 over the 64 elements of a round constant, with the all-zero
// constant (S-box S0 everywhere); it turns each round constant into the next.
constexpr void next_round_constant(std::uint8_t c[64]) {
    std::uint8_t w[64] = {};
    for (int i = 0; i < 64; ++i)
        w[i] = kS[0][c[i]];
    for (int i = 0; i < 64; i += 2)
        linear(w[i], w[i + 1]);
    for (int i = 0; i < 64; ++i)
        c[kPermutation64[i]] = w[i];
}

constexpr int kRounds = 42;

constexpr auto kRoundConstants = [] {
    std::array<std::array<std::uint8_t, 32>, kRounds> constants{};
    constexpr std::uint8_t kSqrt2[32] = {0x6a, 0x09, 0xe6, 0x67, 0xf3, 0xbc, 0xc9, 0x08,
                                         0xb2, 0xfb, 0x13, 0x66, 0xea, 0x95, 0x7d, 0x3e,
                                         0x3a, 0xde, 0xc1, 0x75, 0x12, 0x77, 0x50, 0x99,
                                         0xda, 0x2f, 0x59, 0x0b, 0x06, 0x67, 0x32, 0x2a};
    std::uint8_t c[64] = {};  // one element per hex digit
    for (int i = 0; i < 32; ++i) {
        c[2 * i] = kSqrt2[i] >> 4;
        c[2 * i + 1] = kSqrt2[i] & 15;
    }
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < 32; ++i)
            constants[r][i] = static_cast<std::uint8_t>((c[2 * i] << 4) | c[2 * i + 1]);
        next_round_constant(c);
    }
    return constants;
}();

// E8 rounds in table form: the S-boxes (bit i of the round constant, most
// significant bit of byte 0 first, picks S0 or S1 for element i) and the
// linear layer of one element pair at once, indexed by the pair's two
// constant bits and its two elements.
constexpr auto kPairTable = [] {
    std::array<std::array<std::uint8_t, 256>, 4> table{};
    for (int bits = 0; bits < 4; ++bits) {
        for (int pair = 0; pair < 256; ++pair) {
            std::uint8_t a = kS[bits >> 1][pair >> 4];
            std::uint8_t b = kS[bits & 1][pair & 15];
            linear(a, b);
            table[bits][pair] = static_cast<std::uint8_t>((a << 4) | b);
        }
    }
    return table;
}();

// The constant bits of each round, two per element pair.
constexpr auto kPairConstants = [] {
    std::array<std::array<std::uint8_t, 128>, kRounds> bits{};
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < 128; ++i) {
            bits[r][i] =
                static_cast<std::uint8_t>((kRoundConstants[r][i / 4] >> (6 - 2 * (i % 4))) & 3);
        }
    }
    return bits;
}();

inline int get_bit(const std::uint8_t* bytes, int i) {
    return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

inline void set_bit(std::uint8_t* bytes, int i, int bit) {
    bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | (bit << (7 - i % 8)));
}

void e8(std::uint8_t h[128]) {
    // Grouping: element 2i takes bits i, i+256, i+512, i+768; element 2i+1
    // takes the same bits shifted by 128.
    std::uint8_t q[256];
    for (int i = 0; i < 128; ++i) {
        for (int half = 0; half < 2; ++half) {
            const int base = i + 128 * half;
            q[2 * i + half] =
                static_cast<std::uint8_t>((get_bit(h, base) << 3) | (get_bit(h, base + 256) << 2) |
                                          (get_bit(h, base + 512) << 1) | get_bit(h, base + 768));
        }
    }
    std::uint8_t w[256];
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < 128; ++i) {
            const std::uint8_t v = kPairTable[kPairConstants[r][i]][(q[2 * i] << 4) | q[2 * i + 1]];
            w[kPermutation256[2 * i]] = v >> 4;
            w[kPermutation256[2 * i + 1]] = v & 15;
        }
        std::memcpy(q, w, sizeof q);
    }
    std::memset(h, 0, 128);
    for (int i = 0; i < 128; ++i) {
        for (int half = 0; half < 2; ++half) {
            const int base = i + 128 * half;
            const int e = q[2 * i + half];
            set_bit(h, base, (e >> 3) & 1);
            set_bit(h, base + 256, (e >> 2) & 1);
            set_bit(h, base + 512, (e >> 1) & 1);
            set_bit(h, base + 768, e & 1);
        }
    }
}

// F8: the block goes into the first half before E8 and the second half after.
void compress(std::uint8_t h[128], const std::uint8_t block[64]) {
    for (int i = 0; i < 64; ++i)
        h[i] ^= block[i];
    e8(h);
    for (int i = 0; i < 64; ++i)
        h[64 + i] ^= block[i];
}

enum JhStatus { SUCCESS = 0, FAIL = 1, BAD_HASHLEN = 2 };

JhStatus jh_hash(int hash_bits, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    if (hash_bits != 256)
        return BAD_HASHLEN;

    // H(0) = E8 of the digest size as a 16-bit big-endian number.
    std::uint8_t h[128] = {};
    h[0] = static_cast<std::uint8_t>(hash_bits >> 8);
    h[1] = static_cast<std::uint8_t>(hash_bits);
    e8(h);

    std::size_t rest = len;
    for (; rest >= 64; rest -= 64, in += 64)
        compress(h, in);

    // Padding: a 1 bit, zeros, and the 128-bit big-endian bit count, at least
    // 512 bits in all; a partial last block therefore needs one more block.
    std::uint8_t block[64] = {};
    if (rest > 0)
        std::memcpy(block, in, rest);
    block[rest] = 0x80;
    if (rest > 0) {
        compress(h, block);
        std::memset(block, 0, sizeof block);
    }
    const unsigned __int128 bits = static_cast<unsigned __int128>(len) * 8;
    for (int i = 0; i < 16; ++i)
        block[48 + i] = static_cast<std::uint8_t>(bits >> (120 - 8 * i));
    compress(h, block);

    std::memcpy(out, h + 96, 32);
    return SUCCESS;
}

}  // namespace

void hash_extra_jh(const std::uint8_t* in, std::size_t len, std::uint8_t out[32]) {
    const JhStatus r = jh_hash(256, in, len, out);
    // Only a bad output size fails, and 256 bits is a good one.
    if (SUCCESS != r)
        crypto_fatal("JH refused a 256-bit hash");
}

}  // namespace zol::crypto
