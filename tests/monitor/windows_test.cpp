// Hash-rate windows driven by an injected clock, and the latency histogram.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "monitor/hash_windows.hpp"
#include "monitor/latency_histogram.hpp"

namespace zol::monitor {
namespace {

using std::chrono::seconds;

// Hashing at `rate` H/s until second `until` (from the previous segment's end).
struct Segment {
    // An absolute second, not a length: {{120, 100}, {130, 300}} hashes at 300 H/s for ten seconds
    // only.
    int until;
    std::uint64_t rate;
};

// One sample a second from 0 to the last segment's end.
HashWindows run(const std::vector<Segment>& segments, std::uint64_t second_thread_rate = 0) {
    HashWindows w;
    const Clock::time_point t0{};
    // Both counters only grow: add() is given hashes since the start, not hashes since the last
    // sample.
    std::uint64_t total = 0;
    std::uint64_t other = 0;
    int t = 0;
    std::vector<std::uint64_t> threads{0, 0};
    w.add(t0, 0, threads);
    for (const Segment& s : segments) {
        // `t` carries on across segments, and the hashes of second t are sampled at t + 1, when
        // that second is over.
        for (; t < s.until; ++t) {
            total += s.rate;
            other += second_thread_rate;
            threads = {total, other};
            w.add(t0 + seconds(t + 1), total + other, threads);
        }
    }
    return w;
}

TEST(HashWindows, RatesOverTenSecondsOneMinuteAndFifteenMinutes) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        double short_window, medium_window, long_window, highest;
    };
    // In the third case the last 60 s hold 50 s at 100 and 10 s at 300, so 8000 hashes, and the
    // whole run holds 12000 + 3000 over 130 s. In the last case the 15-minute window starts at
    // second 700, after the 200 H/s segment, yet the highest rate stays 200.
    const std::vector<Case> cases = {
        {"steady for 20 minutes", {{1200, 100}}, 100, 100, 100, 100},
        {"shorter than every window: since the start, no full 10 s yet", {{5, 50}}, 50, 50, 50, 0},
        {"faster in the last 10 s", {{120, 100}, {130, 300}}, 300, 8000.0 / 60, 15000.0 / 130, 300},
        {"stopped for the last 70 s", {{100, 100}, {170, 0}}, 0, 0, 10000.0 / 170, 100},
        {"older than 15 minutes is forgotten", {{600, 200}, {1600, 100}}, 100, 100, 100, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HashWindows w = run(c.segments);
        const WindowRates r = w.total();
        EXPECT_NEAR(r.short_window, c.short_window, 1e-6);
        EXPECT_NEAR(r.medium_window, c.medium_window, 1e-6);
        EXPECT_NEAR(r.long_window, c.long_window, 1e-6);
        EXPECT_NEAR(w.highest_short(), c.highest, 1e-6);
    }
}

TEST(HashWindows, PerThreadRatesAndChartHistory) {
    const HashWindows w = run({{1000, 100}}, 50);
    EXPECT_NEAR(w.total().short_window, 150, 1e-6);
    EXPECT_NEAR(w.thread(0).medium_window, 100, 1e-6);
    EXPECT_NEAR(w.thread(1).long_window, 50, 1e-6);
    EXPECT_EQ(w.thread(7).short_window, 0) << "a thread never seen";

    const auto history = w.history();
    ASSERT_FALSE(history.empty());
    // 900 s in steps of 10 s make 90 gaps, so 91 points with both ends.
    EXPECT_LE(history.size(), 91u) << "one point per 10 s over 15 minutes";
    EXPECT_LE(history.front().seconds_ago, 900);
    EXPECT_EQ(history.back().seconds_ago, 0);
    for (const HistoryPoint& p : history)
        EXPECT_NEAR(p.rate, 150, 1e-6);
}

TEST(LatencyHistogram, BucketsAreCumulativeAndInclusive) {
    LatencyHistogram h;
    // At or below 0.01 fall -1, 0.005 and 0.01 itself; 0.0100001 first counts at 0.025, 0.3 at 0.5
    // and 10 at the last bound, while 11 is above them all.
    for (double s : {0.005, 0.01, 0.0100001, 0.3, 10.0, 11.0, -1.0})
        h.observe(std::chrono::duration<double>(s));
    struct Case {
        double bound;
        std::uint64_t at_or_below;
    };
    const std::vector<Case> cases = {{0.01, 3}, {0.025, 4}, {0.25, 4}, {0.5, 5}, {10, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        // Finds the bound's index by exact comparison, so each bound in the table must be one of
        // kBounds.
        std::size_t i = 0;
        while (LatencyHistogram::kBounds[i] != c.bound)
            ++i;
        EXPECT_EQ(h.cumulative(i), c.at_or_below);
    }
    EXPECT_EQ(h.cumulative(LatencyHistogram::kBounds.size()), 7u) << "+Inf holds every one";
    EXPECT_EQ(h.count(), 7u);
    EXPECT_NEAR(h.sum(), 0.005 + 0.01 + 0.0100001 + 0.3 + 10 + 11, 1e-9) << "a negative counts 0";
}

}  // namespace
}  // namespace zol::monitor
