#include "utils/memory_info.hpp"

#include <fstream>
#include <limits>
#include <sstream>

namespace zol {

MemoryInfo parse_memory_info(const std::string& text) {
    MemoryInfo info;
    std::istringstream in(text);
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMostKiB = std::numeric_limits<std::uint64_t>::max() / kKiB;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t value = 0;
        if (!(fields >> key >> value))
            continue;
        if (key == "MemAvailable:" && value <= kMostKiB)
            info.available_bytes = value * kKiB;
        else if (key == "HugePages_Free:")
            info.huge_pages_free = value;
        else if (key == "Hugepagesize:" && value <= kMostKiB)
            info.huge_page_bytes = value * kKiB;
    }
    if (info.huge_page_bytes != 0 &&
        info.huge_pages_free > std::numeric_limits<std::uint64_t>::max() / info.huge_page_bytes)
        info.huge_pages_free = 0;  // nonsense; counting none is the safe side
    return info;
}

MemoryInfo read_memory_info(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        return {};
    std::ostringstream text;
    text << file.rdbuf();
    return parse_memory_info(text.str());
}

}  // namespace zol
