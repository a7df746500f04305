// The pieces of a RandomX hash around the program loop: Blake2b of both
// digest lengths against OpenSSL's 64-byte one and the key derivations, the
// AES generators and fingerprint against byte-wise AES rounds written out
// here with keys derived from their published strings, and the reciprocal
// of IMUL_RCP.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "crypto/aes_soft.hpp"
#include "crypto/blake2b.hpp"
#include "crypto/blake2b512.hpp"
#include "crypto/randomx_aes.hpp"
#include "crypto/randomx_program.hpp"

namespace zol::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, 16>;

// A view of the characters without a terminating zero, so exactly the letters are hashed. It owns
// nothing; the string must outlive it.
std::span<const std::uint8_t> text(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Repeatable filler bytes from a linear congruential generator modulo 2^32. Each byte takes bits
// 23 to 30, because the low bits of such a generator repeat after short periods.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 23);
    }
    return b;
}

TEST(Blake2b, SixtyFourByteDigestsEqualOpenSslsAcrossBlockBoundaries) {
    // The sizes lie around multiples of Blake2b's 128-byte block, where a full last block must be
    // told from one with more data to come, and include the empty message.
    for (std::size_t n : {0, 1, 63, 64, 127, 128, 129, 255, 256, 257, 1000}) {
        const Bytes m = pattern(n, static_cast<unsigned>(n));
        const auto expected = rx::blake2b_512({m});
        std::uint8_t whole[64];
        // No length is passed: the digest length follows from the size of the output array, here
        // 64.
        blake2b(whole, {m});
        EXPECT_EQ(0, std::memcmp(whole, expected.data(), 64)) << n << " bytes";
        // The same message in two parts, split off the block boundary.
        const std::size_t cut = n / 3;
        std::uint8_t split[64];
        // Sizes 0 and 1 give a cut of 0, so an empty first part is covered too; 1000 splits into
        // 333 and 667.
        blake2b(split, {std::span(m).first(cut), std::span(m).subspan(cut)});
        EXPECT_EQ(0, std::memcmp(split, expected.data(), 64)) << n << " bytes split at " << cut;
    }
}

// Blake2b mixes the digest length into its starting state, so this is not the first half of the
// 64-byte digest and needs its own expected value.
TEST(Blake2b, ThirtyTwoByteDigestOfAbc) {
    std::uint8_t out[32];
    blake2b(out, {text("abc")});
    const std::uint8_t expected[32] = {0xbd, 0xdd, 0x81, 0x3c, 0x63, 0x42, 0x39, 0x72,
                                       0x31, 0x71, 0xef, 0x3f, 0xee, 0x98, 0x57, 0x9b,
                                       0x94, 0x96, 0x4e, 0x3b, 0xb1, 0xcb, 0x3e, 0x42,
                                       0x72, 0x62, 0xc8, 0xc0, 0x68, 0xd5, 0x23, 0x19};
    EXPECT_EQ(0, std::memcmp(out, expected, 32));
}

// AES rounds byte by byte: byte 4c + r of a block is row r of column c.
std::uint8_t inverse_sbox(std::uint8_t y) {
    // Searches the forward table for y, so no second table has to be right: kSbox[0x00] is 0x63,
    // hence 0x63 gives 0. The table holds each byte value once, so the loop always finds a match.
    for (unsigned x = 0; x < 256; ++x) {
        if (aes::kSbox[x] == y)
            return static_cast<std::uint8_t>(x);
    }
    return 0;
}

// Multiplies each column by a matrix whose first row is m and whose every further row is the one
// above turned right by one. For {2, 3, 1, 1} row 1 is 1, 2, 3, 1. Adding 4 keeps the index from
// going negative, and sums in this field are XORs.
Block mix(const Block& s, const std::uint8_t (&m)[4]) {
    Block out{};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            std::uint8_t v = 0;
            for (int k = 0; k < 4; ++k)
                v ^= aes::detail::gf_mul(m[(k - r + 4) % 4], s[4 * c + k]);
            out[4 * c + r] = v;
        }
    }
    return out;
}

// Substitutes bytes, moves row r left by r columns, mixes the columns and adds the key last, as
// the AESENC instruction does. Byte 13 (row 1, column 3), for example, comes from byte 1.
Block encrypt_round(const Block& s, const Block& key) {
    Block t{};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r)
            t[4 * c + r] = aes::kSbox[s[4 * ((c + r) % 4) + r]];
    }
    t = mix(t, {2, 3, 1, 1});
    for (int i = 0; i < 16; ++i)
        t[i] ^= key[i];
    return t;
}

// Follows AESDEC: rows move right, so byte 1 comes from byte 13, and the key is added after the
// inverse mixing. With the same key this does not undo encrypt_round, which would need the key
// removed first.
Block decrypt_round(const Block& s, const Block& key) {
    Block t{};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r)
            t[4 * c + r] = inverse_sbox(s[4 * ((c - r + 4) % 4) + r]);
    }
    t = mix(t, {14, 11, 13, 9});
    for (int i = 0; i < 16; ++i)
        t[i] ^= key[i];
    return t;
}

// Reads 64 bytes from the pointer, as four blocks of 16.
std::array<Block, 4> columns(const std::uint8_t* bytes) {
    std::array<Block, 4> c{};
    for (int i = 0; i < 4; ++i)
        std::memcpy(c[i].data(), bytes + 16 * i, 16);
    return c;
}

// Hashes the name to 64 bytes and cuts them into four keys or state blocks. Any change to the
// spelling, spaces included, gives different ones.
std::array<Block, 4> derived(std::string_view name) {
    std::uint8_t d[64];
    blake2b(d, {text(name)});
    return columns(d);
}

// The common starting state of the generator tests. Being static, it stays valid for the pointers
// taken from it.
const Bytes& seed() {
    static const Bytes s = pattern(64, 7);
    return s;
}

TEST(RandomXAes, OneRoundFillIsTheByteWiseGenerator) {
    if (!rx::aes_ni_here())
        GTEST_SKIP() << "no AES-NI";
    const auto key = derived("RandomX AesGenerator1R keys");
    auto s = columns(seed().data());
    Bytes expected;
    // Eight blocks of 64 bytes make the 512 compared below. Each block is one round on from the
    // last, with even columns decrypting and odd ones encrypting.
    for (int block = 0; block < 8; ++block) {
        for (int c = 0; c < 4; ++c) {
            s[c] = c % 2 == 0 ? decrypt_round(s[c], key[c]) : encrypt_round(s[c], key[c]);
            expected.insert(expected.end(), s[c].begin(), s[c].end());
        }
    }
    std::uint8_t state[64];
    // The fill advances the state in place, so it works on a copy and leaves the shared seed
    // alone.
    std::memcpy(state, seed().data(), 64);
    Bytes out(512);
    rx::aes_fill_1r(state, out.data(), out.size());
    EXPECT_EQ(out, expected);
    // 448 is 512 - 64, the start of the last block written.
    EXPECT_EQ(0, std::memcmp(state, expected.data() + 448, 64)) << "the state is the last output";
}

TEST(RandomXAes, FourRoundFillIsTheByteWiseGenerator) {
    if (!rx::aes_ni_here())
        GTEST_SKIP() << "no AES-NI";
    const auto k03 = derived("RandomX AesGenerator4R keys 0-3");
    const auto k47 = derived("RandomX AesGenerator4R keys 4-7");
    auto s = columns(seed().data());
    Bytes expected;
    for (int block = 0; block < 3; ++block) {
        for (int c = 0; c < 4; ++c) {
            // Columns 0 and 1 share the first four keys, columns 2 and 3 the other four. A column
            // goes through all four rounds before its 16 bytes are output.
            const auto& keys = c < 2 ? k03 : k47;
            for (int r = 0; r < 4; ++r)
                s[c] = c % 2 == 0 ? decrypt_round(s[c], keys[r]) : encrypt_round(s[c], keys[r]);
            expected.insert(expected.end(), s[c].begin(), s[c].end());
        }
    }
    std::uint8_t state[64];
    std::memcpy(state, seed().data(), 64);
    Bytes out(192);
    rx::aes_fill_4r(state, out.data(), out.size());
    EXPECT_EQ(out, expected);
}

TEST(RandomXAes, FingerprintIsTheByteWiseHashAndTheFusedPassEqualsBothSteps) {
    if (!rx::aes_ni_here())
        GTEST_SKIP() << "no AES-NI";
    const Bytes input = pattern(4096, 3);
    auto s = derived("RandomX AesHash1R state");
    // Here the input serves as the round keys and the state is what gets encrypted. The directions
    // are swapped compared with the generators: even columns encrypt and odd ones decrypt.
    for (std::size_t at = 0; at < input.size(); at += 64) {
        const auto k = columns(input.data() + at);
        for (int c = 0; c < 4; ++c)
            s[c] = c % 2 == 0 ? encrypt_round(s[c], k[c]) : decrypt_round(s[c], k[c]);
    }
    std::uint8_t xkeys[32];
    blake2b(xkeys, {text("RandomX AesHash1R xkeys")});
    // Two closing rounds, each using a single key for all four columns.
    for (int x = 0; x < 2; ++x) {
        Block k{};
        std::memcpy(k.data(), xkeys + 16 * x, 16);
        for (int c = 0; c < 4; ++c)
            s[c] = c % 2 == 0 ? encrypt_round(s[c], k) : decrypt_round(s[c], k);
    }
    Bytes expected;
    for (const auto& c : s)
        expected.insert(expected.end(), c.begin(), c.end());

    Bytes hash(64);
    rx::aes_hash_1r(input.data(), input.size(), hash.data());
    EXPECT_EQ(hash, expected);

    std::uint8_t state[64];
    std::memcpy(state, seed().data(), 64);
    Bytes refill(input.size());
    // Refilling separately from the same seed gives the memory and final state that the fused pass
    // must reproduce.
    rx::aes_fill_1r(state, refill.data(), refill.size());

    Bytes memory = input;
    Bytes fused_hash(64);
    std::uint8_t fused_state[64];
    std::memcpy(fused_state, seed().data(), 64);
    // The buffer is hashed and overwritten in one call, so each part must be read before new
    // output replaces it. Otherwise the hash would not match that of the untouched input.
    rx::aes_hash_then_fill_1r(memory.data(), memory.size(), fused_hash.data(), fused_state);
    EXPECT_EQ(fused_hash, expected);
    EXPECT_EQ(memory, refill);
    EXPECT_EQ(0, std::memcmp(fused_state, state, 64));
}

// The expected value is 2^k / divisor, rounded down, for the largest k that keeps it below 2^64.
// For 3 that is 2^65 / 3 = 0xaaaaaaaaaaaaaaaa, since 2^66 / 3 no longer fits.
TEST(RandomXProgram, ReciprocalIsTheLargestPowerOfTwoQuotientBelow2To64) {
    struct Case {
        std::uint32_t divisor;
        std::uint64_t reciprocal;
    };
    for (const Case c :
         {Case{3, 0xaaaaaaaaaaaaaaaaULL}, Case{7, 0x9249249249249249ULL},
          Case{10, 0xccccccccccccccccULL}, Case{0xffffffff, 0x8000000080000000ULL},
          Case{0x80000001, 0xfffffffe00000003ULL}, Case{1000000007, 0x89705f3112a28fe4ULL}}) {
        EXPECT_EQ(rx::reciprocal(c.divisor), c.reciprocal) << c.divisor;
    }
}

}  // namespace
}  // namespace zol::crypto
