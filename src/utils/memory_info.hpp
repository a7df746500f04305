#pragma once
// What /proc/meminfo says about the memory a process could still take.

#include <cstdint>
#include <optional>
#include <string>

namespace zol {

struct MemoryInfo {
    std::optional<std::uint64_t> available_bytes;  // MemAvailable; none when not given
    std::uint64_t huge_pages_free = 0;             // reserved huge pages not in use
    std::uint64_t huge_page_bytes = 0;             // size of one

    std::uint64_t huge_page_bytes_free() const { return huge_pages_free * huge_page_bytes; }
};

// Reads the text of /proc/meminfo (or `path`); a file that cannot be read
// gives an empty record.
MemoryInfo read_memory_info(const std::string& path = "/proc/meminfo");

// The same from the text itself ("MemAvailable:  22800000 kB", ...).
MemoryInfo parse_memory_info(const std::string& text);

}  // namespace zol
