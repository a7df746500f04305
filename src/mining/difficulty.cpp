#include "mining/difficulty.hpp"

namespace zol {
namespace {

using u128 = unsigned __int128;

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool hash_meets_difficulty(const Hash& hash, std::uint64_t difficulty) {
    // The top word alone rejects nearly every hash with one multiplication.
    const u128 p3 = static_cast<u128>(load_le64(hash.data() + 24)) * difficulty;
    if (static_cast<std::uint64_t>(p3 >> 64) != 0)
        return false;
    const auto top = static_cast<std::uint64_t>(p3);

    const u128 p0 = static_cast<u128>(load_le64(hash.data())) * difficulty;
    const u128 p1 = static_cast<u128>(load_le64(hash.data() + 8)) * difficulty;
    const u128 p2 = static_cast<u128>(load_le64(hash.data() + 16)) * difficulty;

    // Carry out of word 1 of the product, then out of word 2.
    const u128 sum1 = (p0 >> 64) + static_cast<std::uint64_t>(p1);
    const auto c1 = static_cast<std::uint64_t>(sum1 >> 64);
    const u128 sum2 = (p1 >> 64) + static_cast<std::uint64_t>(p2) + c1;
    const auto c2 = static_cast<std::uint64_t>(sum2 >> 64);
    // Word 3 of H * difficulty without the top word's share; cannot overflow.
    const std::uint64_t s = static_cast<std::uint64_t>(p2 >> 64) + c2;
    return s <= UINT64_MAX - top;
}

bool hash_below_bound(const Hash& hash, std::uint64_t bound) {
    return load_le64(hash.data() + 24) < bound;
}

}  // namespace zol
