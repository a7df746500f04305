/*
 * Turns a request for a run of dataset items into one ItemWork and hands it to the builder for the
 * chosen instruction set. The processor checks decide which interpreting kernel is widest, and
 * that kernel also stands in when the caller asks for Compiled. An explicitly chosen vector kernel
 * is not checked again here, so the caller must know that it runs on this processor.
 */
#include "crypto/dataset_kernel.hpp"

#include "crypto/dataset_item_loops.hpp"

namespace zol::crypto::rx {

std::string_view dataset_kernel_name(DatasetKernel kernel) {
    switch (kernel) {
        case DatasetKernel::Avx2:
            return "AVX2";
        case DatasetKernel::Avx512:
            return "AVX-512";
        case DatasetKernel::Compiled:
            return "compiled";
        case DatasetKernel::Portable:
            break;
    }
    return "portable";
}

bool dataset_kernel_runs_here(DatasetKernel kernel) {
    switch (kernel) {
        case DatasetKernel::Avx2:
            return __builtin_cpu_supports("avx2") != 0;
        case DatasetKernel::Avx512:
            // Both features are needed because the AVX-512 builder is compiled for F and DQ; its
            // 64-bit low multiply, for one, is a DQ instruction.
            return __builtin_cpu_supports("avx512f") != 0 &&
                   __builtin_cpu_supports("avx512dq") != 0;
        case DatasetKernel::Compiled:
        case DatasetKernel::Portable:
            break;
    }
    return true;
}

DatasetKernel widest_interpreting_kernel() {
    if (dataset_kernel_runs_here(DatasetKernel::Avx512))
        return DatasetKernel::Avx512;
    if (dataset_kernel_runs_here(DatasetKernel::Avx2))
        return DatasetKernel::Avx2;
    return DatasetKernel::Portable;
}

void compute_dataset_items(DatasetKernel kernel, const std::uint64_t* cache,
                           const SuperscalarPrograms& programs, std::uint64_t first,
                           std::uint64_t count, std::uint8_t* out) {
    ItemWork work{};
    work.cache = cache;
    for (unsigned p = 0; p < kSuperscalarPrograms; ++p) {
        // Only a pointer into the program is stored, so `programs` must stay alive and unchanged
        // until the builder returns.
        work.code[p] = programs[p].code.data();
        work.size[p] = programs[p].code.size();
        work.address_register[p] = programs[p].address_register;
    }
    work.out = reinterpret_cast<std::uint64_t*>(out);
    work.first = first;
    work.count = count;
    // Replaced before the switch, so the Compiled label below only keeps the switch complete.
    if (kernel == DatasetKernel::Compiled)
        kernel = widest_interpreting_kernel();
    switch (kernel) {
        case DatasetKernel::Avx512:
            build_items_avx512(work);
            break;
        case DatasetKernel::Avx2:
            build_items_avx2(work);
            break;
        case DatasetKernel::Compiled:
        case DatasetKernel::Portable:
            build_items_portable(work);
            break;
    }
}

}  // namespace zol::crypto::rx
