#include "crypto/scratchpad.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "crypto/crypto_fatal.hpp"

namespace zol::crypto {
namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

// Live scratchpads by ScratchpadKind, for huge_page_report.
std::atomic<std::size_t> g_live[3];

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

// Whether the kernel backs the mapping that holds `address` with at least one
// transparent huge page (its AnonHugePages in /proc/self/smaps).
bool backed_by_transparent_huge_page(const void* address) {
    std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
    if (smaps == nullptr)
        return false;
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    bool backed = false;
    char line[512];
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2) {
            if (inside)
                break;  // the next mapping: ours had no huge pages
            inside = start <= target && target < end;
            continue;
        }
        unsigned long kilobytes = 0;
        if (inside && std::sscanf(line, "AnonHugePages: %lu kB", &kilobytes) == 1) {
            backed = kilobytes >= kHugePage / 1024;
            break;
        }
    }
    std::fclose(smaps);
    return backed;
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
        auto* block = reinterpret_cast<std::uint8_t*>(aligned);
        madvise(block, kScratchpadSize, MADV_HUGEPAGE);
        block[0] = 0;  // the first touch is when the kernel picks the page size
        kind = backed_by_transparent_huge_page(block) ? ScratchpadKind::TransparentHuge
                                                      : ScratchpadKind::Heap;
        return {block, kScratchpadSize, true};
    }
    if (void* p = std::aligned_alloc(kHugePage, kScratchpadSize)) {
        kind = ScratchpadKind::Heap;
        return {p, kScratchpadSize, false};
    }
    throw std::bad_alloc();
}

// The code area is read-write; the compiler switches its pages to
// read-execute after writing and back to read-write for the next program.
Mapping allocate_code_area() {
    if (void* p = map_anonymous(kCodeAreaSize, 0))
        return {p, kCodeAreaSize, true};
    if (void* p = std::aligned_alloc(kCodePageSize, kCodeAreaSize)) {
        return {p, kCodeAreaSize, false};
    }
    throw std::bad_alloc();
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
        for (std::size_t i = 0; i < memory_.scratchpad_count; ++i) {
            release(scratchpads_[i], false);
            g_live[static_cast<int>(memory_.kinds[i])].fetch_sub(1, std::memory_order_relaxed);
        }
        release(code_, true);
    }

    bool allocated() const { return memory_.scratchpad_count != 0; }

    const ThreadMemory& get(std::size_t scratchpads) {
        if (scratchpads > kMaxScratchpads)
            crypto_fatal("Too many CryptoNight scratchpads requested for one thread");
        if (code_.base == nullptr) {
            code_ = allocate_code_area();
            const auto code = reinterpret_cast<std::uintptr_t>(code_.base);
            memory_.code_page =
                reinterpret_cast<void*>((code + kCodePageSize - 1) & ~(kCodePageSize - 1));
        }
        while (memory_.scratchpad_count < scratchpads) {
            const std::size_t i = memory_.scratchpad_count;
            scratchpads_[i] = allocate_scratchpad(memory_.kinds[i]);
            memory_.scratchpads[i] = static_cast<std::uint8_t*>(scratchpads_[i].base);
            g_live[static_cast<int>(memory_.kinds[i])].fetch_add(1, std::memory_order_relaxed);
            memory_.scratchpad_count = i + 1;
        }
        return memory_;
    }

  private:
    Mapping scratchpads_[kMaxScratchpads];
    Mapping code_;
    ThreadMemory memory_;
};

ThreadMemoryOwner& owner() {
    thread_local ThreadMemoryOwner instance;
    return instance;
}

}  // namespace

const ThreadMemory& thread_memory(std::size_t scratchpads) {
    return owner().get(scratchpads == 0 ? 1 : scratchpads);
}

bool thread_memory_allocated() {
    return owner().allocated();
}

HugePageReport huge_page_report() {
    HugePageReport report;
    report.reserved = g_live[static_cast<int>(ScratchpadKind::HugeTlb)].load();
    report.transparent = g_live[static_cast<int>(ScratchpadKind::TransparentHuge)].load();
    report.none = g_live[static_cast<int>(ScratchpadKind::Heap)].load();
    return report;
}

}  // namespace zol::crypto
