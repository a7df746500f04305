// Processor lists for pinning hashing threads, and the pinning itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "utils/cpu_affinity.hpp"

namespace zol {
namespace {

// The order written is the order returned, so "3,1" stays {3, 1}. Ranges include both ends, and
// leading zeros do not change the base.
TEST(CpuList, ParsesNumbersAndRangesInOrder) {
    struct Case {
        const char* text;
        std::vector<unsigned> cpus;
    };
    const Case cases[] = {
        {"0", {0}},   {"0,2-3", {0, 2, 3}}, {"3,1", {3, 1}}, {"5-5", {5}}, {"1-3,0", {1, 2, 3, 0}},
        {"007", {7}}, {"1023", {1023}},
    };
    for (const auto& c : cases) {
        const auto cpus = parse_cpu_list(c.text);
        // The streamed error is evaluated only when the check fails, that is, when there is an
        // error to read.
        ASSERT_TRUE(cpus.ok()) << c.text << ": " << cpus.error().message;
        EXPECT_EQ(*cpus, c.cpus) << c.text;
    }
}

TEST(CpuList, RefusesMalformedLists) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // A dash splits at its first occurrence, so "-1" lacks its first number and "1-2-3" complains
    // about "2-3". Twenty nines exceed 64 bits and must be reported as too large, not wrapped to a
    // small number. Duplicates count across ranges as well.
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
    const auto refused = check_cpus_allowed({0, 2, 4}, allowed);
    ASSERT_FALSE(refused.ok());
    // The message names the offending processor, not the whole list.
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
    // Taken from the thread's own mask, since a fixed number might not be available where the test
    // runs.
    const unsigned target = mine.back();
    std::vector<unsigned> pinned_mask;
    bool pinned = false;
    // Pinning lasts as long as the thread, so it happens on a short-lived one. The mask is read
    // inside it because affinity belongs to a thread, and join() makes both results ready to read
    // here.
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
