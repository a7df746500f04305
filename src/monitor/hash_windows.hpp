#pragma once
// Hash rates over sliding windows, from samples of the hash counters taken
// about once a second. The clock is the caller's, so tests can drive it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace zol::monitor {

using Clock = std::chrono::steady_clock;

// The windows every rate is given for.
inline constexpr std::chrono::seconds kShortWindow{10};
inline constexpr std::chrono::seconds kMediumWindow{60};
inline constexpr std::chrono::seconds kLongWindow{900};

struct WindowRates {
    double short_window = 0.0;   // 10 s
    double medium_window = 0.0;  // 60 s
    double long_window = 0.0;    // 15 min
};

// One point of the chart: the 10-s rate at a time before the newest sample.
struct HistoryPoint {
    double seconds_ago = 0.0;
    double rate = 0.0;
};

class HashWindows {
  public:
    // Records the counters (process totals, never decreasing) at `at`; times
    // must not go back. A window longer than the samples held is measured
    // over what is held, so early rates are rates since the first sample.
    void add(Clock::time_point at, std::uint64_t total, std::span<const std::uint64_t> threads);

    WindowRates total() const;
    // Thread `index`'s rates; zero for a thread never seen.
    WindowRates thread(std::size_t index) const;
    std::size_t thread_count() const;
    // The highest 10-s rate over any full 10-s window so far.
    double highest_short() const { return highest_short_; }
    // The 10-s rate every 10 s over the last 15 minutes, oldest first.
    std::vector<HistoryPoint> history() const;

  private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t total = 0;
        std::vector<std::uint64_t> threads;
    };
    // The rate of one counter (`thread` past the end: the total).
    double rate(std::chrono::seconds window, std::size_t thread) const;

    std::deque<Sample> samples_;
    double highest_short_ = 0.0;
    std::deque<std::pair<Clock::time_point, double>> history_;
};

}  // namespace zol::monitor
