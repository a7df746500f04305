/*
 * Decides between fast and light mode by the first rule that applies: the user's choice, unknown
 * memory, huge pages for the dataset, then ordinary memory. Each return pairs the mode with the
 * line that explains it.
 */
#include "pow/randomx_mode_choice.hpp"

#include <fmt/format.h>

namespace zol {
namespace {

std::string gib(std::uint64_t bytes) {
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1024.0 * kMiB));
}

}  // namespace

RandomXModeChoice choose_randomx_mode(std::optional<RandomXMode> asked, const MemoryInfo& memory) {
    // An explicit choice is taken without looking at the memory at all.
    if (asked) {
        return {*asked, fmt::format("RandomX mode: {} (chosen in the configuration)",
                                    randomx_mode_name(*asked))};
    }
    if (!memory.available_bytes) {
        return {RandomXMode::Light,
                "RandomX mode: light (auto: the available memory is unknown; --randomx-mode "
                "fast to force fast mode)"};
    }
    const std::uint64_t available = *memory.available_bytes;
    // 2080 + 256 + 1024 = 3360 MiB, which gib() prints as 3.3 GiB.
    const std::uint64_t whole = kRandomXDatasetBytes + kRandomXCacheBytes + kFastModeSpareBytes;
    // The dataset goes into the reserved pages here, so ordinary memory needs only 256 + 1024 =
    // 1280 MiB. For 2 MiB pages, 1040 free ones are just enough.
    if (memory.huge_page_bytes_free() >= kRandomXDatasetBytes &&
        available >= kRandomXCacheBytes + kFastModeSpareBytes) {
        return {RandomXMode::Fast,
                fmt::format("RandomX mode: fast (auto: the dataset fits the {} free huge pages, "
                            "{} of memory available besides)",
                            memory.huge_pages_free, gib(available))};
    }
    if (available >= whole) {
        return {RandomXMode::Fast,
                fmt::format("RandomX mode: fast (auto: {} of memory available, fast mode needs "
                            "{}; without reserved huge pages for the dataset)",
                            gib(available), gib(whole))};
    }
    return {RandomXMode::Light,
            fmt::format("RandomX mode: light (auto: {} of memory available, fast mode needs {})",
                        gib(available), gib(whole))};
}

}  // namespace zol
