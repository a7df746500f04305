#include "crypto/scratchpad.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "crypto/crypto_fatal.hpp"

namespace zol::crypto {
namespace {

constexpr std::size_t kHugePage = 2 * 1024 * 1024;

// Scratchpads of the live memories by ScratchpadKind, for huge_page_report.
std::atomic<std::size_t> g_live[3];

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
// Sets `mapped` when the block is to be munmap'd rather than freed.
void* allocate_scratchpad(ScratchpadKind& kind, bool& mapped) {
    mapped = true;
    if (void* p = map_anonymous(kScratchpadSize, MAP_HUGETLB)) {
        kind = ScratchpadKind::HugeTlb;
        return p;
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
        return block;
    }
    mapped = false;
    if (void* p = std::aligned_alloc(kHugePage, kScratchpadSize)) {
        kind = ScratchpadKind::Heap;
        return p;
    }
    throw std::bad_alloc();
}

std::atomic<std::size_t>& live(ScratchpadKind kind) {
    return g_live[static_cast<int>(kind)];
}

}  // namespace

CryptoNightMemory::CryptoNightMemory(std::size_t lanes) {
    // The code area is read-write; the compilers switch its pages to
    // read-execute after writing and back to read-write for the next code.
    if (void* p = map_anonymous(kCodeAreaSize, 0)) {
        code_ = {p, kCodeAreaSize, true, ScratchpadKind::Heap};
    } else if (void* q = std::aligned_alloc(kCodePageSize, kCodeAreaSize)) {
        code_ = {q, kCodeAreaSize, false, ScratchpadKind::Heap};
    } else {
        throw std::bad_alloc();
    }
    const auto code = reinterpret_cast<std::uintptr_t>(code_.base);
    code_page_ = reinterpret_cast<void*>((code + kCodePageSize - 1) & ~(kCodePageSize - 1));
    try {
        reserve(lanes);
    } catch (...) {
        release_all();
        throw;
    }
}

CryptoNightMemory::~CryptoNightMemory() {
    release_all();
}

void CryptoNightMemory::release_all() {
    for (std::size_t i = 0; i < count_; ++i) {
        release(pads_[i], false);
        live(pads_[i].kind).fetch_sub(1, std::memory_order_relaxed);
    }
    count_ = 0;
    release(code_, true);
    code_ = {};
}

void CryptoNightMemory::reserve(std::size_t lanes) {
    if (lanes > kMaxScratchpads)
        crypto_fatal("Too many CryptoNight scratchpads requested for one thread");
    while (count_ < std::max<std::size_t>(lanes, 1)) {
        Block& pad = pads_[count_];
        pad.base = allocate_scratchpad(pad.kind, pad.mapped);
        pad.length = kScratchpadSize;
        live(pad.kind).fetch_add(1, std::memory_order_relaxed);
        ++count_;
    }
}

void CryptoNightMemory::release(const Block& block, bool may_be_executable) {
    if (block.base == nullptr)
        return;
    if (block.mapped) {
        munmap(block.base, block.length);
        return;
    }
    // The allocator writes into freed blocks, so the pages must be writable again.
    if (may_be_executable)
        mprotect(block.base, block.length, PROT_READ | PROT_WRITE);
    std::free(block.base);
}

HugePageReport huge_page_report() {
    HugePageReport report;
    report.reserved = live(ScratchpadKind::HugeTlb).load();
    report.transparent = live(ScratchpadKind::TransparentHuge).load();
    report.none = live(ScratchpadKind::Heap).load();
    return report;
}

}  // namespace zol::crypto
