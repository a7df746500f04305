#pragma once
// RandomX dataset items from a key's SuperscalarHash programs compiled to
// x86-64 machine code: each program becomes a loop over a batch of records
// that keeps one item's eight registers in general-purpose registers, so the
// processor overlaps the work of consecutive items (their programs are
// independent) and the 64x64-bit multiplies run on the integer multiplier,
// the reciprocals read from memory beside the code; with AVX2 a record also
// holds four items in ymm registers, run in the same loop (Form::Mixed; on a
// Zen 3 thread 0.6 of the scalar form's time per item).
// The cache line an item reads after a program is prefetched when the
// previous program ends, a batch of items before it is needed.
//
// The code area is one memory file mapped twice, a read-write view for the
// compiler and a read-execute view that runs, so no page is ever writable
// and executable at once; the stack-pointer register is only used by push
// and pop. Where the area cannot be had, create() gives nullptr and the
// items are left to the interpreting kernels (dataset_kernel.hpp).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/superscalar_program.hpp"

namespace zol::crypto::rx {

class DatasetJit {
  public:
    // nullptr when no dual-mapped code area can be had.
    static std::unique_ptr<DatasetJit> create();
    ~DatasetJit();
    DatasetJit(const DatasetJit&) = delete;
    DatasetJit& operator=(const DatasetJit&) = delete;

    // How a loop iteration runs a program: on one item in general-purpose
    // registers, or (Mixed, AVX2) on that item and a group of four more in
    // ymm registers, the two instruction streams interleaved, so that the
    // vector units work while the scalar item waits on its dependencies.
    enum class Form { Scalar, Mixed };

    // Compiles a key's programs in `form`; false (and nothing to run) when
    // the code cannot be emitted. Not while compute() runs.
    bool compile(const SuperscalarPrograms& programs, Form form);
    // The same in Mixed where the processor has AVX2 and the code can be
    // emitted, else in Scalar.
    bool compile(const SuperscalarPrograms& programs);
    bool compiled() const { return compiled_; }
    Form form() const { return form_; }
    // The read-execute view of the code area and the read-write one.
    const void* code() const { return rx_; }
    const void* writable_view() const { return rw_; }

    // As compute_dataset_items: items [first, first + count) of the dataset
    // of `cache` (kCacheBytes, 64-byte aligned) into `out`, 64 bytes each.
    // Needs compiled(); any number of threads at once.
    void compute(const std::uint64_t* cache, std::uint64_t first, std::uint64_t count,
                 std::uint8_t* out) const;

    // Loop iterations whose items are computed side by side, one program
    // after the other.
    static constexpr unsigned kBatch = 64;
    // Bytes of one program's part of the code area: the constants it reads,
    // then its code.
    static constexpr std::size_t kSlotSize = 131072;

  private:
    DatasetJit(void* rw, void* rx);

    // (records, line offsets, count, cache): runs one program over `count`
    // records of items, XORs in each item's cache line (byte offset into
    // the cache) and leaves the offset of its next line, prefetched.
    using Entry = void (*)(std::uint64_t*, std::uint64_t*, std::uint64_t, const std::uint64_t*);

    void* rw_;
    void* rx_;
    bool compiled_ = false;
    Form form_ = Form::Scalar;
};

}  // namespace zol::crypto::rx
