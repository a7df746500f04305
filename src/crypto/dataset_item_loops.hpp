#pragma once
// The dataset item loops, one per instruction set, each in a source file of
// its own compiled for it. Internal to dataset_kernel.cpp.

#include <cstddef>
#include <cstdint>

#include "crypto/superscalar_program.hpp"

namespace zol::crypto::rx {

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
