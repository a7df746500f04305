// The RandomX mode chosen from the memory the system reports.

#include "pow/randomx_mode_choice.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zol {
namespace {

constexpr std::uint64_t kGiB = 1024 * kMiB;

// Huge pages are fixed at 2 MiB, so a page count below stands for twice as many MiB. Passing
// std::nullopt as the available memory makes it unknown, which differs from zero.
MemoryInfo memory(std::optional<std::uint64_t> available, std::uint64_t huge_pages_free = 0) {
    MemoryInfo m;
    m.available_bytes = available;
    m.huge_pages_free = huge_pages_free;
    m.huge_page_bytes = 2 * kMiB;
    return m;
}

TEST(RandomXModeChoice, FromAvailableMemoryAndHugePages) {
    // The cases come in pairs around each limit. 3360 MiB is enough and 3359 MiB is not, though
    // both print as 3.3 GiB, so the choice must compare bytes and not the rounded figures.
    // Likewise 1040 pages of 2 MiB hold exactly the 2080 MiB dataset, while 1039 pages give 2078
    // MiB. With the dataset in huge pages, the cache and the spare 1 GiB still need 1280 MiB of
    // ordinary memory: 2 GiB passes, 1 GiB does not.
    struct Case {
        const char* name;
        // Empty means the choice is left to the memory figures; a set value wins over them, even
        // fast mode with 1 GiB available.
        std::optional<RandomXMode> asked;
        MemoryInfo memory;
        RandomXMode mode;
        // Compared as a whole, so a change to the wording or to the rounding of the figures must
        // be made here too.
        const char* reason;
    };
    // Fast mode without huge pages takes the dataset (2080 MiB), the cache
    // (256 MiB) and leaves 1 GiB: 3360 MiB in all.
    const Case cases[] = {
        {"plenty", std::nullopt, memory(24 * kGiB), RandomXMode::Fast,
         "RandomX mode: fast (auto: 24.0 GiB of memory available, fast mode needs 3.3 GiB; "
         "without reserved huge pages for the dataset)"},
        {"just enough", std::nullopt, memory(3360 * kMiB), RandomXMode::Fast,
         "RandomX mode: fast (auto: 3.3 GiB of memory available, fast mode needs 3.3 GiB; "
         "without reserved huge pages for the dataset)"},
        {"one MiB short", std::nullopt, memory(3359 * kMiB), RandomXMode::Light,
         "RandomX mode: light (auto: 3.3 GiB of memory available, fast mode needs 3.3 GiB)"},
        {"small machine", std::nullopt, memory(2 * kGiB), RandomXMode::Light,
         "RandomX mode: light (auto: 2.0 GiB of memory available, fast mode needs 3.3 GiB)"},
        // Reserved huge pages are not part of the available memory.
        {"dataset in huge pages", std::nullopt, memory(2 * kGiB, 1040), RandomXMode::Fast,
         "RandomX mode: fast (auto: the dataset fits the 1040 free huge pages, 2.0 GiB of "
         "memory available besides)"},
        {"too few huge pages", std::nullopt, memory(2 * kGiB, 1039), RandomXMode::Light,
         "RandomX mode: light (auto: 2.0 GiB of memory available, fast mode needs 3.3 GiB)"},
        {"huge pages but nothing besides", std::nullopt, memory(kGiB, 1200), RandomXMode::Light,
         "RandomX mode: light (auto: 1.0 GiB of memory available, fast mode needs 3.3 GiB)"},
        {"unknown", std::nullopt, memory(std::nullopt, 2000), RandomXMode::Light,
         "RandomX mode: light (auto: the available memory is unknown; --randomx-mode fast to "
         "force fast mode)"},
        {"asked fast on a small machine", RandomXMode::Fast, memory(kGiB), RandomXMode::Fast,
         "RandomX mode: fast (chosen in the configuration)"},
        {"asked light on a large one", RandomXMode::Light, memory(64 * kGiB), RandomXMode::Light,
         "RandomX mode: light (chosen in the configuration)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RandomXModeChoice choice = choose_randomx_mode(c.asked, c.memory);
        EXPECT_EQ(choice.mode, c.mode);
        EXPECT_EQ(choice.reason, c.reason);
    }
}

TEST(MemoryInfo, ReadsAvailableMemoryAndHugePages) {
    const MemoryInfo m = parse_memory_info(
        "MemTotal:       24576000 kB\n"
        "MemAvailable:   22800000 kB\n"
        "HugePages_Total:    1300\n"
        "HugePages_Free:     1100\n"
        "Hugepagesize:       2048 kB\n");
    EXPECT_EQ(m.available_bytes, 22800000ull * 1024);
    EXPECT_EQ(m.huge_pages_free, 1100u);
    // The free count is what matters, not the total of 1300: 1100 pages of 2048 kB make 2200 MiB.
    EXPECT_EQ(m.huge_page_bytes_free(), 1100ull * 2 * kMiB);

    // Old kernels have no MemAvailable; garbage and overflowing values count as nothing.
    const MemoryInfo old = parse_memory_info(
        "MemFree: 100 kB\nHugePages_Free: x\nHugepagesize: 99999999999999999999 kB\n");
    // MemFree must not stand in for the absent MemAvailable: the result is unknown, which the mode
    // choice treats differently from a number.
    EXPECT_EQ(old.available_bytes, std::nullopt);
    EXPECT_EQ(old.huge_page_bytes_free(), 0u);
    const MemoryInfo huge = parse_memory_info(
        "MemAvailable: 18446744073709551615 kB\nHugePages_Free: 18446744073709551615\n"
        "Hugepagesize: 2048 kB\n");
    // The number itself is 2^64 - 1 and fits 64 bits, but turning kB into bytes does not. A
    // wrapped product would be 2^64 - 1024, which would look like ample memory for fast mode.
    EXPECT_EQ(huge.available_bytes, std::nullopt);
    // Here the count and the page size are each readable and only their product overflows; it must
    // come out as no huge pages, not as a wrapped size.
    EXPECT_EQ(huge.huge_page_bytes_free(), 0u);
}

}  // namespace
}  // namespace zol
