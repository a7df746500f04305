#include "main/interrupt.hpp"
#include "utils/stop_signal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zol {
namespace {

bool wait_for(const std::atomic<int>& counter, int value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter.load() < value) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The process's stop reaches the stage in force: a stop before a stage set
// its callback runs that callback as soon as it is set, each later request
// runs it again, and a replaced callback is not run any more.
TEST(StopSignal, ReachesTheStageInForceAlsoWhenItCameFirst) {
    StopSignal stop;
    int early = 0;
    int later = 0;
    stop.on_stop([&] { ++early; });
    EXPECT_FALSE(stop.requested());
    stop.request();
    EXPECT_TRUE(stop.requested());
    EXPECT_EQ(early, 1);

    stop.on_stop([&] { ++later; });  // a stage set up after the stop
    EXPECT_EQ(later, 1);
    stop.request();
    EXPECT_EQ(later, 2);
    EXPECT_EQ(early, 1);

    std::thread other([&] { stop.request(); });
    other.join();
    EXPECT_EQ(later, 3);
}

// One handler per process: this is the only test that installs it.
TEST(InterruptHandler, EverySigintAndSigtermLogsAndRunsTheCallbackOnItsOwnThread) {
    std::atomic<int> first{0};
    std::atomic<bool> other_thread{false};
    const auto caller = std::this_thread::get_id();
    install_interrupt_handler([&] {
        other_thread = std::this_thread::get_id() != caller;
        ++first;
    });

    testing::internal::CaptureStderr();
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(wait_for(first, 1));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(wait_for(first, 2));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(other_thread.load());
    EXPECT_NE(err.find("INFO Received Ctrl+C, stopping miner...\n"), std::string::npos) << err;

    // SIGTERM stops the same way, with its own line.
    testing::internal::CaptureStderr();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(wait_for(first, 3));
    const std::string term = testing::internal::GetCapturedStderr();
    EXPECT_NE(term.find("INFO Received SIGTERM, stopping miner...\n"), std::string::npos) << term;
    EXPECT_EQ(term.find("Ctrl+C"), std::string::npos) << term;

    // A later installation keeps the one handler and takes the new callback;
    // a stop already seen runs it at once, and the next signal again (waited
    // for, so that the handler thread is not still logging when the test ends).
    std::atomic<int> second{0};
    install_interrupt_handler([&] { ++second; });
    EXPECT_EQ(second.load(), 1);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(wait_for(second, 2));
    EXPECT_EQ(first.load(), 3);
}

}  // namespace
}  // namespace zol
