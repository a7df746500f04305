/*
 * Maps one memory file twice as shared, so that bytes written through the first view are what the
 * second one executes.
 */
#include "crypto/dual_mapping.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace zol::crypto {

std::optional<DualMapping> map_dual(const char* name, std::size_t bytes) {
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    void* rw = MAP_FAILED;
    void* rx = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
        rw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        rx = mmap(nullptr, bytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    }
    // The mappings keep the memory alive without the descriptor.
    close(fd);
    if (rw != MAP_FAILED && rx != MAP_FAILED)
        return DualMapping{rw, rx};
    // One view may exist without the other; it is removed so that failure leaves nothing mapped.
    if (rw != MAP_FAILED)
        munmap(rw, bytes);
    if (rx != MAP_FAILED)
        munmap(rx, bytes);
    return std::nullopt;
}

void unmap_dual(const DualMapping& mapping, std::size_t bytes) {
    munmap(mapping.writable, bytes);
    munmap(mapping.executable, bytes);
}

}  // namespace zol::crypto
