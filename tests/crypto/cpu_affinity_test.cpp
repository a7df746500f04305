// Processor lists for pinning hashing threads, the pinning itself, and the
// automatic thread count.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "utils/cpu_affinity.hpp"
#include "utils/cpu_topology.hpp"

namespace zol {
namespace {

TEST(CpuList, ParsesNumbersAndRangesInOrder) {
    struct Case {
        const char* text;
        std::vector<unsigned> cpus;
    };
    // The expected lists keep the order as written, since the comparison is element by element:
    // "1-3,0" must give 1, 2, 3, 0 and not a sorted list. Leading zeros stay decimal, so "007" is
    // 7, and 1023 is the highest number accepted.
    const Case cases[] = {
        {"0", {0}},   {"0,2-3", {0, 2, 3}}, {"3,1", {3, 1}}, {"5-5", {5}}, {"1-3,0", {1, 2, 3, 0}},
        {"007", {7}}, {"1023", {1023}},
    };
    for (const auto& c : cases) {
        const auto cpus = parse_cpu_list(c.text);
        ASSERT_TRUE(cpus.ok()) << c.text << ": " << cpus.error().message;
        EXPECT_EQ(*cpus, c.cpus) << c.text;
    }
}

TEST(CpuList, RefusesMalformedLists) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // A range is cut at its first hyphen: "-1" therefore has an empty first number, and "1-2-3"
    // leaves "2-3" as a bad second one. The twenty-digit entry does not fit in 64 bits and must
    // still be refused as too large, not wrap to a small number. A duplicate counts even when a
    // range supplies it, as in "0-3,2".
    const Case cases[] = {
        {"", "the list is empty"},
        {",", "a processor number is missing"},
        {"0,", "a processor number is missing"},
        {"0,,1", "a processor number is missing"},
        {"-1", "a processor number is missing"},
        {"2-", "a processor number is missing"},
        {"a", "\"a\" is not a processor number"},
        {" 1", "\" 1\" is not a processor number"},
        {"1-2-3", "\"2-3\" is not a processor number"},
        {"+1", "\"+1\" is not a processor number"},
        {"3-1", "the range 3-1 runs backwards"},
        {"1024", "processor 1024 is above 1023"},
        {"99999999999999999999", "is above 1023"},
        {"0-99999999999", "is above 1023"},
        {"1,1", "processor 1 is listed twice"},
        {"0-3,2", "processor 2 is listed twice"},
    };
    for (const auto& c : cases) {
        const auto cpus = parse_cpu_list(c.text);
        ASSERT_FALSE(cpus.ok()) << c.text;
        EXPECT_THAT(cpus.error().message, testing::StartsWith("Invalid processor list ")) << c.text;
        EXPECT_THAT(cpus.error().message, testing::HasSubstr(c.reason)) << c.text;
    }
}

TEST(CpuList, EveryListedProcessorMustBeAllowed) {
    const std::vector<unsigned> allowed = {0, 1, 4};
    EXPECT_TRUE(check_cpus_allowed({0, 4}, allowed).ok());
    // Processors 0 and 4 are allowed, so the message has to name 2, the one that is not.
    const auto refused = check_cpus_allowed({0, 2, 4}, allowed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Processor 2 is not available to this process");

    // This process's own mask allows the processors it runs on and no others.
    const std::vector<unsigned> mine = allowed_cpus();
    ASSERT_FALSE(mine.empty());
    EXPECT_TRUE(check_cpus_allowed(mine).ok());
    EXPECT_FALSE(check_cpus_allowed({kMaxProcessorNumber + 1}).ok());
}

TEST(CpuPinning, BindsTheCallingThreadOnly) {
    const std::vector<unsigned> mine = allowed_cpus();
    ASSERT_FALSE(mine.empty());
    // Taken from the process's own mask, because a fixed number could lie outside it and make the
    // pinning fail.
    const unsigned target = mine.back();
    std::vector<unsigned> pinned_mask;
    bool pinned = false;
    // Affinity belongs to a thread, so the pinning runs in a short-lived one. The join ends its
    // writes to the captured locals before they are read below.
    std::thread([&] {
        pinned = pin_current_thread(target).ok();
        pinned_mask = allowed_cpus();
    }).join();
    EXPECT_TRUE(pinned);
    EXPECT_EQ(pinned_mask, std::vector<unsigned>{target});
    EXPECT_EQ(allowed_cpus(), mine) << "the test's own thread stays unpinned";
}

}  // namespace
}  // namespace zol

namespace zol {
namespace {

// Automatic thread counts leave every hash in flight its 2 MiB of cache.
TEST(ThreadCount, CacheHoldsEveryScratchpadOfEveryThread) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        std::uint64_t processors, cache;
        std::uint32_t lanes;
        std::uint64_t threads;
    };
    // Each thread needs lanes times 2 MiB: 32 MiB with 3 lanes gives 32 / 6, rounded down to 5.
    // The processor count caps the result, so 1 lane has room for 16 but gets 8, and the result is
    // never below 1.
    const Case cases[] = {
        {8, 32 * MiB, 1, 8}, {8, 32 * MiB, 3, 5}, {8, 32 * MiB, 5, 3},
        {2, 32 * MiB, 5, 2}, {4, 2 * MiB, 3, 1},   // too little cache still mines
        {4, 0, 3, 4},                              // unknown cache: the processors decide
        {0, 0, 1, 1},        {4, 12 * MiB, 0, 4},  // lanes 0 counts as one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(threads_for_cache(c.processors, c.cache, c.lanes), c.threads)
            << c.processors << " processors, " << c.cache / MiB << " MiB, " << c.lanes << " lanes";
    }
    EXPECT_EQ(resolve_thread_count(7, 5), 7u) << "a configured count is kept";
    // A configured 0 asks for the automatic count, which depends on the machine, so only its lower
    // bound can be checked.
    EXPECT_GE(resolve_thread_count(0, 5), 1u);
}

}  // namespace
}  // namespace zol
