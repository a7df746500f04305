#include "crypto/scratchpad.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "crypto/crypto_fatal.hpp"

namespace zol::crypto {
namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

struct Mapping {
    void* base = nullptr;  // what to hand back: munmap'd when mapped, freed otherwise
    std::size_t length = 0;
    bool mapped = false;
};

void* map_anonymous(std::size_t length, int extra_flags) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// A 2 MiB scratchpad: reserved huge page first, then a 2 MiB-aligned block
// that the kernel may back with a transparent huge page, then plain memory.
Mapping allocate_scratchpad(ScratchpadKind& kind) {
    if (void* p = map_anonymous(kScratchpadSize, MAP_HUGETLB)) {
        kind = ScratchpadKind::HugeTlb;
        return {p, kScratchpadSize, true};
    }
    if (auto* p = static_cast<std::uint8_t*>(map_anonymous(2 * kHugePage, 0))) {
        // Trim the over-sized mapping to the aligned 2 MiB inside it.
        const auto addr = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t aligned = (addr + kHugePage - 1) & ~(kHugePage - 1);
        const std::size_t head = aligned - addr;
        if (head != 0)
            munmap(p, head);
        const std::size_t tail = kHugePage - head;
        if (tail != 0)
            munmap(reinterpret_cast<void*>(aligned + kScratchpadSize), tail);
        void* block = reinterpret_cast<void*>(aligned);
        madvise(block, kScratchpadSize, MADV_HUGEPAGE);
        kind = ScratchpadKind::TransparentHuge;
        return {block, kScratchpadSize, true};
    }
    if (void* p = std::aligned_alloc(kHugePage, kScratchpadSize)) {
        kind = ScratchpadKind::Heap;
        return {p, kScratchpadSize, false};
    }
    crypto_fatal("Cannot allocate the CryptoNight scratchpad");
}

// The code area is read-write; the compiler switches its page to
// read-execute after writing and back to read-write for the next program.
Mapping allocate_code_area() {
    if (void* p = map_anonymous(kCodeAreaSize, 0))
        return {p, kCodeAreaSize, true};
    if (void* p = std::aligned_alloc(kCodePageSize, kCodeAreaSize)) {
        return {p, kCodeAreaSize, false};
    }
    crypto_fatal("Cannot allocate the CryptoNight code area");
}

void release(const Mapping& m, bool may_be_executable) {
    if (m.base == nullptr)
        return;
    if (m.mapped) {
        munmap(m.base, m.length);
        return;
    }
    // The allocator writes into freed blocks, so the pages must be writable again.
    if (may_be_executable)
        mprotect(m.base, m.length, PROT_READ | PROT_WRITE);
    std::free(m.base);
}

class ThreadMemoryOwner {
  public:
    ThreadMemoryOwner() = default;
    ThreadMemoryOwner(const ThreadMemoryOwner&) = delete;
    ThreadMemoryOwner& operator=(const ThreadMemoryOwner&) = delete;
    ~ThreadMemoryOwner() {
        release(scratchpad_, false);
        release(code_, true);
    }

    bool allocated() const { return memory_.scratchpad != nullptr; }

    const ThreadMemory& get() {
        if (!allocated()) {
            scratchpad_ = allocate_scratchpad(memory_.kind);
            code_ = allocate_code_area();
            const auto code = reinterpret_cast<std::uintptr_t>(code_.base);
            memory_.code_page =
                reinterpret_cast<void*>((code + kCodePageSize - 1) & ~(kCodePageSize - 1));
            memory_.scratchpad = static_cast<std::uint8_t*>(scratchpad_.base);
        }
        return memory_;
    }

  private:
    Mapping scratchpad_;
    Mapping code_;
    ThreadMemory memory_;
};

ThreadMemoryOwner& owner() {
    thread_local ThreadMemoryOwner instance;
    return instance;
}

}  // namespace

const ThreadMemory& thread_memory() {
    return owner().get();
}

bool thread_memory_allocated() {
    return owner().allocated();
}

}  // namespace zol::crypto
