#pragma once
// Code pages that are never writable and executable at once: one memory file
// mapped twice, a read-write view to write the code through and a
// read-execute view of the same pages to run it.

#include <cstddef>
#include <optional>

namespace zol::crypto {

struct DualMapping {
    void* writable;
    void* executable;
};

// Both views of a new memory file of `bytes` (named `name` in
// /proc/self/maps); nullopt when the file or either view cannot be had.
std::optional<DualMapping> map_dual(const char* name, std::size_t bytes);
// Unmaps both views of a map_dual() of `bytes`.
void unmap_dual(const DualMapping& mapping, std::size_t bytes);

}  // namespace zol::crypto
