#pragma once
// RandomX dataset items, computed many side by side from a key's cache
// (Argon2d memory, argon2_fill.hpp) and its eight SuperscalarHash programs
// (superscalar_program.hpp), with the instruction set the caller picks; bit
// for bit what the reference library's randomx_init_dataset writes.

#include <cstdint>
#include <string_view>

#include "crypto/superscalar_program.hpp"

namespace zol::crypto::rx {

// How items are computed: interpreted in portable C++ (any x86-64), or with
// 256-bit (AVX2) or 512-bit (AVX-512F and DQ) vectors; or by the programs
// compiled to machine code (dataset_jit.hpp, any x86-64), which needs the
// key's compiled code (rx::DatasetSource holds it) rather than
// compute_dataset_items.
enum class DatasetKernel { Portable, Avx2, Avx512, Compiled };

inline constexpr DatasetKernel kDatasetKernels[] = {DatasetKernel::Portable, DatasetKernel::Avx2,
                                                    DatasetKernel::Avx512, DatasetKernel::Compiled};

// "portable", "AVX2", "AVX-512", "compiled".
std::string_view dataset_kernel_name(DatasetKernel kernel);
bool dataset_kernel_runs_here(DatasetKernel kernel);
// The widest of Portable, Avx2 and Avx512 that runs here.
DatasetKernel widest_interpreting_kernel();

// Computes items [first, first + count) of the dataset of `cache` (kCacheBytes,
// 64-byte aligned) and `programs` into `out`: 64 bytes per item, item `first`
// at out[0]. `kernel` must run on this processor; Compiled is taken as the
// widest interpreting kernel that does.
void compute_dataset_items(DatasetKernel kernel, const std::uint64_t* cache,
                           const SuperscalarPrograms& programs, std::uint64_t first,
                           std::uint64_t count, std::uint8_t* out);

}  // namespace zol::crypto::rx
