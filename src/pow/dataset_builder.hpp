#pragma once
// Our own fast-mode dataset builder. The dataset stays the library's memory
// (randomx_get_dataset_memory); its items are computed here from a cache and
// SuperscalarHash programs of our own (src/crypto), a batch of items at a
// time, interpreted with AVX-512 where the processor has it, else by the
// programs compiled to machine code (where no code area can be had,
// interpreted with the widest vectors the processor has), bit for bit what
// randomx_init_dataset writes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/dataset_jit.hpp"
#include "crypto/dataset_kernel.hpp"
#include "crypto/superscalar_program.hpp"
#include "utils/result.hpp"

namespace zol::rx {

// Asks the kernel to back the 2 MiB-aligned part of [memory, memory + bytes)
// with transparent huge pages (before it is first touched): for memory the
// reserved huge pages could not hold.
void advise_transparent_huge_pages(void* memory, std::size_t bytes);

// Has the kernel back [memory, memory + bytes) with zeroed pages now, so the
// first writes to it take no page faults: 2 MiB at a time, until done or
// `stop` is set. MADV_POPULATE_WRITE where the kernel has it (5.14 on), else
// a write of zero to each 4 KiB page (the memory must hold nothing yet).
void fault_in_for_writing(void* memory, std::size_t bytes, const std::atomic<bool>& stop);

// The kernel to use unless another is asked for: AVX-512 where the
// processor has it, else Compiled (the fastest measured on each;
// DatasetSource::usable_kernel says what runs instead where it cannot).
crypto::rx::DatasetKernel best_dataset_kernel();

// What the items of one key are computed from: the 256 MiB cache (Argon2d
// memory) and the eight programs.
class DatasetSource {
  public:
    // Fails when the memory cannot be had; `large_pages` tries reserved huge
    // pages first (then transparent huge pages, then plain memory).
    // `compiled_items` false leaves out the code area of the Compiled kernel,
    // as where it cannot be had.
    static Result<std::unique_ptr<DatasetSource>> allocate(bool large_pages,
                                                           bool compiled_items = true);
    ~DatasetSource();
    DatasetSource(const DatasetSource&) = delete;
    DatasetSource& operator=(const DatasetSource&) = delete;

    // Rebuilds the cache and programs for `key` (1-60 bytes count; longer
    // keys hash all their bytes into the cache as the library does).
    void build(std::span<const std::uint8_t> key);

    // Whether the cache got reserved huge pages.
    bool large_pages() const { return huge_tlb_; }
    // Whether the cache is filled with 256-bit vectors.
    bool argon2_avx2() const { return argon2_avx2_; }

    // The kernel that build_items runs when asked for `kernel`: itself where
    // it runs, else the widest interpreting kernel this processor has.
    crypto::rx::DatasetKernel usable_kernel(crypto::rx::DatasetKernel kernel) const;

    // Writes items [first, first + count) to `out` (64 bytes each, item
    // `first` at out[0]) with usable_kernel(kernel). Any number of threads
    // at once, between builds.
    void build_items(crypto::rx::DatasetKernel kernel, std::uint64_t first, std::uint64_t count,
                     std::uint8_t* out) const;

    const crypto::rx::SuperscalarPrograms& programs() const { return programs_; }

  private:
    DatasetSource(std::uint64_t* memory, bool huge_tlb,
                  std::unique_ptr<crypto::rx::DatasetJit> jit);

    std::uint64_t* memory_;
    bool huge_tlb_;
    bool argon2_avx2_;
    crypto::rx::SuperscalarPrograms programs_;
    // The programs compiled (nullptr without a code area; dropped when a
    // key's programs cannot be compiled).
    std::unique_ptr<crypto::rx::DatasetJit> jit_;
};

}  // namespace zol::rx
