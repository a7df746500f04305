#pragma once
// The share round trips as a histogram with fixed upper bounds in seconds,
// the shape Prometheus histograms take.

#include <array>
#include <chrono>
#include <cstdint>

namespace zol::monitor {

class LatencyHistogram {
  public:
    static constexpr std::array<double, 10> kBounds{0.01, 0.025, 0.05, 0.1, 0.25,
                                                    0.5,  1.0,   2.5,  5.0, 10.0};

    // A round trip lands in the first bucket whose bound is at least its length.
    void observe(std::chrono::duration<double> latency) {
        const double seconds = latency.count() < 0 ? 0.0 : latency.count();
        std::size_t i = 0;
        while (i < kBounds.size() && seconds > kBounds[i])
            ++i;
        ++counts_[i];
        sum_ += seconds;
        ++count_;
    }

    // Observations at or below kBounds[i]; i == kBounds.size(): all of them.
    std::uint64_t cumulative(std::size_t i) const {
        std::uint64_t n = 0;
        for (std::size_t j = 0; j <= i && j < counts_.size(); ++j)
            n += counts_[j];
        return n;
    }
    std::uint64_t count() const { return count_; }
    double sum() const { return sum_; }

  private:
    std::array<std::uint64_t, kBounds.size() + 1> counts_{};  // the last: above every bound
    std::uint64_t count_ = 0;
    double sum_ = 0.0;
};

}  // namespace zol::monitor
