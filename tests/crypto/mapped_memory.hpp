#pragma once
// Anonymous page-aligned memory for code and scratchpads in the tests, and
// the permissions the kernel reports for an address.

#include <sys/mman.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace zol::crypto::test {

// Anonymous read-write memory, page aligned; get() is null when mmap failed.
class MappedMemory {
  public:
    explicit MappedMemory(std::size_t size) : size_(size) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }
    ~MappedMemory() {
        if (base_)
            munmap(base_, size_);
    }
    MappedMemory(const MappedMemory&) = delete;
    MappedMemory& operator=(const MappedMemory&) = delete;

    std::uint8_t* get() const { return base_; }

  private:
    std::uint8_t* base_ = nullptr;
    std::size_t size_;
};

// "r-xp" and the like for the mapping that holds `addr`, "" when none does.
inline std::string page_permissions(const void* addr) {
    const auto a = reinterpret_cast<std::uintptr_t>(addr);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t lo = 0;
        std::uintptr_t hi = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &lo, &hi, perms) == 3 &&
            a >= lo && a < hi) {
            return perms;
        }
    }
    return "";
}

}  // namespace zol::crypto::test
