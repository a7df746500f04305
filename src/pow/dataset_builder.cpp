/*
 * Holds the memory and programs from which dataset items are computed, and computes ranges of
 * them. A source is allocated once, then build fills the cache and generates the programs for a
 * key, and only after that may build_items read them, from several threads if wanted, because it
 * changes nothing in the source. The kernel asked for is a wish: usable_kernel turns it into one
 * that can run. Two free helpers prepare large memory, one by advice to the system, the other by
 * touching it early.
 */
#include "pow/dataset_builder.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "crypto/argon2_fill.hpp"

namespace zol::rx {
namespace {

using crypto::rx::dataset_kernel_runs_here;
using crypto::rx::DatasetKernel;
using crypto::rx::kCacheBytes;

void* map_cache(int extra_flags) {
    void* p = mmap(nullptr, kCacheBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null; the callers here test for nullptr.
    return p == MAP_FAILED ? nullptr : p;
}

bool has_avx2() {
    return __builtin_cpu_supports("avx2") != 0;
}

}  // namespace

void advise_transparent_huge_pages(void* memory, std::size_t bytes) {
    constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
    const auto begin = reinterpret_cast<std::uintptr_t>(memory);
    // Rounds the start up and the end down, so the advice covers no huge page that lies partly
    // outside the range: 6 MiB starting at address 3 MiB gives 4 to 8 MiB. A range without a whole
    // aligned huge page gives first >= last and is left alone.
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (first < last)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void fault_in_for_writing(void* memory, std::size_t bytes, const std::atomic<bool>& stop) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older headers lack it
#endif
    constexpr std::size_t kStep = 2 * 1024 * 1024;
    constexpr std::size_t kPage = 4096;
    auto* bytes_at = static_cast<std::uint8_t*>(memory);
    // madvise wants a page-aligned start.
    const std::size_t skip = (kPage - reinterpret_cast<std::uintptr_t>(bytes_at) % kPage) % kPage;
    // The bytes before the first page boundary lie outside every madvise call below, so they are
    // written here; volatile keeps the compiler from dropping the writes.
    for (std::size_t i = 0; i < std::min(skip, bytes); ++i)
        static_cast<volatile std::uint8_t*>(bytes_at)[i] = 0;
    bool advise = true;
    for (std::size_t at = skip; at < bytes; at += kStep) {
        if (stop.load(std::memory_order_relaxed))
            return;
        const std::size_t n = std::min(kStep, bytes - at);
        if (advise &&
            madvise(bytes_at + at, (n + kPage - 1) / kPage * kPage, MADV_POPULATE_WRITE) == 0)
            continue;
        // One refusal ends the attempts: this step and the later ones are written page by page
        // instead of asking the kernel again.
        advise = false;
        for (std::size_t page = 0; page < n; page += kPage)
            static_cast<volatile std::uint8_t*>(bytes_at + at)[page] = 0;
    }
}

DatasetKernel best_dataset_kernel() {
    // AVX-512 interpreted beat the library's build most (0.29 of its time on
    // a Zen 5 class machine); without it the compiled programs beat AVX2
    // (Zen 3, 2 threads: 0.60 of the library's time against 0.86 in their
    // scalar form, 0.38 in their mixed form).
    if (dataset_kernel_runs_here(DatasetKernel::Avx512))
        return DatasetKernel::Avx512;
    return DatasetKernel::Compiled;
}

Result<std::unique_ptr<DatasetSource>> DatasetSource::allocate(bool large_pages,
                                                               bool compiled_items) {
    // MAP_HUGETLB fails when too few reserved pages are free, and the mapping with ordinary pages
    // below then takes over.
    void* memory = large_pages ? map_cache(MAP_HUGETLB) : nullptr;
    const bool huge_tlb = memory != nullptr;
    if (memory == nullptr) {
        memory = map_cache(0);
        // Transparent huge pages where the system gives them: the cache is
        // read at random, one line at a time.
        if (memory != nullptr)
            advise_transparent_huge_pages(memory, kCacheBytes);
    }
    if (memory == nullptr)
        return make_error("Could not allocate the 256 MiB RandomX cache");
    return std::unique_ptr<DatasetSource>(
        new DatasetSource(static_cast<std::uint64_t*>(memory), huge_tlb,
                          compiled_items ? crypto::rx::DatasetJit::create() : nullptr));
}

DatasetSource::DatasetSource(std::uint64_t* memory, bool huge_tlb,
                             std::unique_ptr<crypto::rx::DatasetJit> jit)
    : memory_(memory), huge_tlb_(huge_tlb), argon2_avx2_(has_avx2()), jit_(std::move(jit)) {}

DatasetSource::~DatasetSource() {
    munmap(memory_, kCacheBytes);
}

void DatasetSource::build(std::span<const std::uint8_t> key) {
    crypto::rx::fill_argon2_cache(key, memory_, argon2_avx2_);
    programs_ = crypto::rx::generate_superscalar_programs(key);
    if (jit_ != nullptr && !jit_->compile(programs_))
        jit_.reset();  // from now on interpreted, as usable_kernel says
}

DatasetKernel DatasetSource::usable_kernel(DatasetKernel kernel) const {
    if (kernel == DatasetKernel::Compiled)
        return jit_ != nullptr ? kernel : crypto::rx::widest_interpreting_kernel();
    return dataset_kernel_runs_here(kernel) ? kernel : crypto::rx::widest_interpreting_kernel();
}

void DatasetSource::build_items(DatasetKernel kernel, std::uint64_t first, std::uint64_t count,
                                std::uint8_t* out) const {
    kernel = usable_kernel(kernel);
    // usable_kernel gives Compiled only when there is a jit_, so the pointer can be followed here.
    if (kernel == DatasetKernel::Compiled && jit_->compiled()) {
        jit_->compute(memory_, first, count, out);
        return;
    }
    crypto::rx::compute_dataset_items(kernel, memory_, programs_, first, count, out);
}

}  // namespace zol::rx
