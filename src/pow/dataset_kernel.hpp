#pragma once
// The instruction sets the fast-mode dataset builder (dataset_builder.hpp)
// computes items with.

#include <string_view>

namespace zol::rx {

// How items are computed: portable C++ (any x86-64), or with 256-bit
// (AVX2) or 512-bit (AVX-512F and DQ) vectors.
enum class DatasetKernel { Portable, Avx2, Avx512 };

inline constexpr DatasetKernel kDatasetKernels[] = {DatasetKernel::Portable, DatasetKernel::Avx2,
                                                    DatasetKernel::Avx512};

// "portable", "AVX2", "AVX-512".
std::string_view dataset_kernel_name(DatasetKernel kernel);
bool dataset_kernel_runs_here(DatasetKernel kernel);
// The widest kernel this processor runs.
DatasetKernel best_dataset_kernel();

}  // namespace zol::rx
