#pragma once
// Our own fast-mode dataset builder. The dataset stays the library's memory
// (randomx_get_dataset_memory); its items are computed here from a cache and
// SuperscalarHash programs of our own (src/crypto), several items at a time
// with the widest vectors the processor has, bit for bit what
// randomx_init_dataset writes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/dataset_kernel.hpp"
#include "crypto/superscalar_program.hpp"
#include "utils/result.hpp"

namespace zol::rx {

// Asks the kernel to back the 2 MiB-aligned part of [memory, memory + bytes)
// with transparent huge pages (before it is first touched): for memory the
// reserved huge pages could not hold.
void advise_transparent_huge_pages(void* memory, std::size_t bytes);

// The widest kernel this processor runs.
crypto::rx::DatasetKernel best_dataset_kernel();

// What the items of one key are computed from: the 256 MiB cache (Argon2d
// memory) and the eight programs.
class DatasetSource {
  public:
    // Fails when the memory cannot be had; `large_pages` tries reserved huge
    // pages first (then transparent huge pages, then plain memory).
    static Result<std::unique_ptr<DatasetSource>> allocate(bool large_pages);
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

    // Writes items [first, first + count) to `out` (64 bytes each, item
    // `first` at out[0]); a kernel this processor lacks is replaced by the
    // widest it has.
    void build_items(crypto::rx::DatasetKernel kernel, std::uint64_t first, std::uint64_t count,
                     std::uint8_t* out) const;

    const crypto::rx::SuperscalarPrograms& programs() const { return programs_; }

  private:
    DatasetSource(std::uint64_t* memory, bool huge_tlb);

    std::uint64_t* memory_;
    bool huge_tlb_;
    bool argon2_avx2_;
    crypto::rx::SuperscalarPrograms programs_;
};

}  // namespace zol::rx
