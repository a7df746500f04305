#include "utils/run_stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "utils/runtime.hpp"

namespace zol {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that a wait which ends early can only have been woken.
constexpr auto kLong = 60s;

TEST(RunStop, WakesBlockedThreadsAndTasksAtOnce) {
    RunStop stop;
    Runtime runtime(2, 1);
    std::atomic<int> woken_threads{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            if (!stop.sleep_for(kLong))
                ++woken_threads;
        });
    }
    // Tasks sleeping on the run's stop, as the statistics and keep-alive
    // tasks do.
    std::vector<std::future<bool>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(
            asio::co_spawn(runtime.context(), stop.async_sleep_for(kLong), asio::use_future));
    }
    std::this_thread::sleep_for(50ms);
    const auto asked = Clock::now();
    stop.request();
    for (auto& t : threads)
        t.join();
    for (auto& t : tasks)
        EXPECT_FALSE(t.get()) << "a task woken by the stop says so";
    EXPECT_EQ(woken_threads.load(), 2);
    EXPECT_LT(Clock::now() - asked, 10s);
}

TEST(RunStop, AWaitAfterTheStopEndsAtOnceAndAnUnstoppedOneRunsItsCourse) {
    Runtime runtime(1, 1);
    RunStop going;
    EXPECT_TRUE(going.sleep_for(5ms));
    EXPECT_TRUE(runtime.block_on(going.async_sleep_for(5ms)));

    RunStop stopped;
    stopped.request();
    stopped.request();  // later requests change nothing
    EXPECT_TRUE(stopped.requested());
    EXPECT_FALSE(stopped.sleep_for(kLong));
    EXPECT_FALSE(runtime.block_on(stopped.async_sleep_for(kLong)));
}

TEST(RunStop, CallbacksRunOnceOnTheStoppingThreadOrAtOnceWhenLate) {
    RunStop stop;
    int early = 0;
    stop.on_request([&] { ++early; });
    EXPECT_EQ(early, 0);
    stop.request();
    stop.request();
    EXPECT_EQ(early, 1);
    int late = 0;
    stop.on_request([&] { ++late; });
    EXPECT_EQ(late, 1);

    // A stop that stops another run, as the supervisor's stops a connection.
    RunStop outer;
    auto inner = std::make_shared<RunStop>();
    outer.on_request([inner] { inner->request(); });
    outer.request();
    EXPECT_TRUE(inner->requested());
}

}  // namespace
}  // namespace zol
