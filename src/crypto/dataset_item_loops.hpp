#pragma once
// The dataset item loops, one per instruction set, each in a source file of
// its own compiled for it, and what every way of computing items shares.
// Internal to dataset_kernel.cpp and dataset_jit.cpp.

#include <cstddef>
#include <cstdint>

#include "crypto/argon2_fill.hpp"
#include "crypto/superscalar_program.hpp"

namespace zol::crypto::rx {

// An item's registers start from (item + 1) * kItemMultiplier, XORed with
// kItemInit; its first cache line is the one at the item's number.
inline constexpr std::uint64_t kItemMultiplier = 6364136223846793005ULL;
inline constexpr std::uint64_t kItemInit[8] = {0,
                                               9298411001130361340ULL,
                                               12065312585734608966ULL,
                                               9306329213124626780ULL,
                                               5281919268842080866ULL,
                                               10536153434571861004ULL,
                                               3398623926847679864ULL,
                                               9549104520008361294ULL};
inline constexpr std::uint64_t kCacheLineMask = (kCacheBytes / 64) - 1;

// Plain pointers only: the vector files use nothing from the standard
// library, so no out-of-line copy of a shared template is built with
// instructions that other processors lack.
struct ItemWork {
    const std::uint64_t* cache;  // kCacheBytes
    const SuperscalarInstruction* code[kSuperscalarPrograms];
    std::size_t size[kSuperscalarPrograms];
    unsigned address_register[kSuperscalarPrograms];
    std::uint64_t* out;  // item first + i at word 8 * i
    std::uint64_t first;
    std::uint64_t count;
};

void build_items_portable(const ItemWork& work);
void build_items_avx2(const ItemWork& work);
void build_items_avx512(const ItemWork& work);

}  // namespace zol::crypto::rx
