// The child-process check that guards the miner against generated code the
// kernel kills: only a child that runs to the end and says yes passes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "pow/randomx_jit_check.hpp"

namespace zol {
namespace {

TEST(RunCheckInChild, OnlyACleanYesPasses) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<bool()> check;
        std::chrono::milliseconds timeout;
        bool passed;
        std::string reason;  // start of the reason; empty: any
    };
    const Case cases[] = {
        {"yes", [] { return true; }, 10s, true, ""},
        {"no", [] { return false; }, 10s, false, "wrong result"},
        {"throws", []() -> bool { throw std::runtime_error("x"); }, 10s, false, "wrong result"},
        {"killed",
         [] {
             raise(SIGKILL);
             return true;
         },
         10s, false, "killed by signal 9"},
        {"crashes",
         [] {
             raise(SIGSEGV);
             return true;
         },
         10s, false, ""},  // a sanitizer may catch the signal and exit instead
        {"hangs",
         [] {
             std::this_thread::sleep_for(60s);
             return true;
         },
         200ms, false, "no answer within 200 ms"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const ChildCheck result = run_check_in_child(c.check, c.timeout);
        EXPECT_EQ(result.passed, c.passed) << c.name;
        EXPECT_EQ(result.reason.rfind(c.reason, 0), 0u) << c.name << ": " << result.reason;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    }
}

}  // namespace
}  // namespace zol
