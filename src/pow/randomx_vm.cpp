/*
 * Computes RandomX hashes in stages: a Blake2b seed fills the scratchpad, a chain of programs
 * works on it, and its fingerprint is hashed together with the registers. Between stages state_
 * carries the generator seed and frame_ the registers, so begin, next and finish depend on what
 * the call before left there. The dataset or item function must be set before programs run,
 * matching the Items given to create.
 */
#include "pow/randomx_vm.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "crypto/blake2b.hpp"
#include "crypto/randomx_aes.hpp"

namespace zol::rx {

namespace {

using crypto::rx::kScratchpadL3;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

void* map_anonymous(std::size_t length, int extra_flags) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// A reserved huge page, else a 2 MiB-aligned mapping offered to transparent
// huge pages; `mapped` false when it came from the heap.
std::uint8_t* allocate_scratchpad(bool large_pages, bool& huge_tlb, bool& mapped) {
    huge_tlb = false;
    mapped = true;
    if (large_pages) {
        // Fails when no huge page is reserved, and the code falls through to an ordinary mapping.
        if (void* p = map_anonymous(kScratchpadL3, MAP_HUGETLB)) {
            huge_tlb = true;
            return static_cast<std::uint8_t*>(p);
        }
    }
    // The extra 2 MiB guarantee an aligned start inside the mapping. If p lies 1 MiB past a
    // boundary, 1 MiB is cut off the front and 1 MiB off the end. Exactly kScratchpadL3 bytes
    // remain, which the destructor's single munmap relies on.
    if (auto* p = static_cast<std::uint8_t*>(map_anonymous(kScratchpadL3 + kHugePage, 0))) {
        const auto addr = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t aligned = (addr + kHugePage - 1) & ~(kHugePage - 1);
        if (aligned != addr)
            munmap(p, aligned - addr);
        const std::size_t tail = kHugePage - (aligned - addr);
        if (tail != 0)
            munmap(reinterpret_cast<void*>(aligned + kScratchpadL3), tail);
        // Only a hint: the mapping works with normal pages too, so the result is ignored.
        madvise(reinterpret_cast<void*>(aligned), kScratchpadL3, MADV_HUGEPAGE);
        return reinterpret_cast<std::uint8_t*>(aligned);
    }
    mapped = false;
    return static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, kScratchpadL3));
}

}  // namespace

std::unique_ptr<RandomXVm> RandomXVm::create(Items items, bool large_pages) {
    auto jit = crypto::rx::ProgramJit::create(items);
    if (jit == nullptr)
        return nullptr;
    bool huge_tlb = false;
    bool mapped = false;
    std::uint8_t* scratchpad = allocate_scratchpad(large_pages, huge_tlb, mapped);
    if (scratchpad == nullptr)
        return nullptr;
    return std::unique_ptr<RandomXVm>(new RandomXVm(scratchpad, huge_tlb, mapped, std::move(jit)));
}

RandomXVm::RandomXVm(std::uint8_t* scratchpad, bool huge_tlb, bool mapped,
                     std::unique_ptr<crypto::rx::ProgramJit> jit)
    : scratchpad_(scratchpad),
      huge_tlb_(huge_tlb),
      mapped_(mapped),
      jit_(std::move(jit)),
      frame_(std::make_unique<crypto::rx::MachineFrame>()),
      program_(std::make_unique<crypto::rx::Program>()) {}

RandomXVm::~RandomXVm() {
    // The release must match the source: a heap block cannot go to munmap, nor a mapping to free.
    if (mapped_) {
        munmap(scratchpad_, kScratchpadL3);
    } else {
        std::free(scratchpad_);
    }
}

void RandomXVm::set_item_function(crypto::rx::DatasetItemFunction function, void* context) {
    frame_->item_function = function;
    frame_->item_context = context;
}

void RandomXVm::run_programs() {
    crypto::rx::MachineFrame& frame = *frame_;
    // Set once per hash, outside the loop, because RandomX carries the rounding mode from one
    // program into the next.
    frame.mxcsr = crypto::rx::kInitialMxcsr;
    for (unsigned p = 0; p < crypto::rx::kProgramCount; ++p) {
        crypto::rx::aes_fill_4r(state_, program_.get(), sizeof(crypto::rx::Program));
        crypto::rx::configure(*program_, frame);
        // Must follow configure, which sets the offset for this program. The offset counts 64-byte
        // items, so 3 means 192 bytes into the dataset.
        if (dataset_ != nullptr)
            frame.dataset = dataset_ + frame.dataset_offset_items * 64;
        if (!jit_->compile(*program_))
            std::abort();  // the emitter fits every program: a failure is a bug
        jit_->run(frame, scratchpad_);
        // The registers seed the next program. After the last one they go to result() instead, so
        // eight programs need seven of these hashes.
        if (p + 1 < crypto::rx::kProgramCount) {
            crypto::blake2b(state_, {std::span<const std::uint8_t>(
                                        reinterpret_cast<const std::uint8_t*>(frame.r), 256)});
        }
    }
}

void RandomXVm::result(std::uint8_t out[32]) const {
    crypto::blake2b(
        std::span<std::uint8_t>(out, 32),
        {std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame_->r), 256)});
}

void RandomXVm::begin(std::span<const std::uint8_t> input) {
    crypto::blake2b(state_, {input});
    crypto::rx::aes_fill_1r(state_, scratchpad_, kScratchpadL3);
}

void RandomXVm::next(std::span<const std::uint8_t> input, std::uint8_t out[32]) {
    // The programs still need the previous input's seed and scratchpad, so they run before either
    // is overwritten.
    run_programs();
    crypto::blake2b(state_, {input});
    crypto::rx::aes_hash_then_fill_1r(scratchpad_, kScratchpadL3,
                                      reinterpret_cast<std::uint8_t*>(frame_->a), state_);
    // Comes after the pass above, which puts the fingerprint into the registers hashed here, and
    // before the next programs change them.
    result(out);
}

// No new input is loaded, so another hash has to start with begin().
void RandomXVm::finish(std::uint8_t out[32]) {
    run_programs();
    crypto::rx::aes_hash_1r(scratchpad_, kScratchpadL3, reinterpret_cast<std::uint8_t*>(frame_->a));
    result(out);
}

void RandomXVm::hash(std::span<const std::uint8_t> input, std::uint8_t out[32]) {
    begin(input);
    finish(out);
}

}  // namespace zol::rx
