/*
 * Permutes a 1 KiB block with plain 64-bit arithmetic: the XOR of both inputs is mixed in place,
 * first along rows and then along columns, while a saved copy is kept to be XORed in at the end.
 * Rows and columns share one round function that takes a list of word positions.
 */
#include "crypto/argon2_block.hpp"

#include <bit>

namespace zol::crypto::rx {
namespace {

inline std::uint64_t blamka(std::uint64_t x, std::uint64_t y) {
    // Only the low halves are multiplied; widening the first factor keeps the full 64-bit product.
    return x + y +
           2 * static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) *
               static_cast<std::uint32_t>(y);
}

inline void mix(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
    a = blamka(a, b);
    d = std::rotr(d ^ a, 32);
    c = blamka(c, d);
    b = std::rotr(b ^ c, 24);
    a = blamka(a, b);
    d = std::rotr(d ^ a, 16);
    c = blamka(c, d);
    b = std::rotr(b ^ c, 63);
}

// One Blake2b round on the 16 words w[at[0]], ..., w[at[15]].
inline void round(std::uint64_t* w, const unsigned (&at)[16]) {
    const auto g = [&](int a, int b, int c, int d) { mix(w[at[a]], w[at[b]], w[at[c]], w[at[d]]); };
    g(0, 4, 8, 12);
    g(1, 5, 9, 13);
    g(2, 6, 10, 14);
    g(3, 7, 11, 15);
    g(0, 5, 10, 15);
    g(1, 6, 11, 12);
    g(2, 7, 8, 13);
    g(3, 4, 9, 14);
}

}  // namespace

void argon2_block_portable(const std::uint64_t* prev, const std::uint64_t* ref, std::uint64_t* out,
                           bool keep_old) {
    std::uint64_t r[128];
    std::uint64_t t[128];
    for (unsigned i = 0; i < 128; ++i) {
        r[i] = prev[i] ^ ref[i];
        // Taken before `r` is permuted and `out` is overwritten, since the last step needs both
        // old values.
        t[i] = keep_old ? r[i] ^ out[i] : r[i];
    }
    for (unsigned row = 0; row < 8; ++row) {
        unsigned at[16];
        for (unsigned k = 0; k < 16; ++k)
            at[k] = 16 * row + k;
        round(r, at);
    }
    for (unsigned column = 0; column < 8; ++column) {
        unsigned at[16];
        for (unsigned k = 0; k < 8; ++k) {
            // Column 1 gathers words 2, 3, 18, 19 and so on up to 114, 115.
            at[2 * k] = 2 * column + 16 * k;
            at[2 * k + 1] = 2 * column + 16 * k + 1;
        }
        round(r, at);
    }
    for (unsigned i = 0; i < 128; ++i)
        out[i] = t[i] ^ r[i];
}

}  // namespace zol::crypto::rx
