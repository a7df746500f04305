/*
 * Keeps counter samples in a deque and turns them into rates. Each added sample goes to the back,
 * samples too old to matter leave the front, and the peak and the chart points are then updated
 * from what is held. Queries recompute their rates from the deque and measure back from the newest
 * sample, so a rate stands still until another sample arrives.
 */
#include "monitor/hash_windows.hpp"

#include <limits>

namespace zol::monitor {
namespace {

constexpr std::size_t kTotal = std::numeric_limits<std::size_t>::max();

std::uint64_t counter_of(std::span<const std::uint64_t> threads, std::uint64_t total,
                         std::size_t index) {
    if (index == kTotal)
        return total;
    // A thread absent from the base sample counts as zero there, so its whole current count is
    // taken as the increase.
    return index < threads.size() ? threads[index] : 0;
}

}  // namespace

void HashWindows::add(Clock::time_point at, std::uint64_t total,
                      std::span<const std::uint64_t> threads) {
    samples_.push_back(Sample{at, total, {threads.begin(), threads.end()}});
    // Keep the newest sample at or before the start of the longest window as
    // its base, and nothing older.
    while (samples_.size() > 2 && samples_[1].at <= at - kLongWindow)
        samples_.pop_front();

    // Before the samples span ten seconds a short rate would cover a partial window and could set
    // a false peak.
    if (at - samples_.front().at >= kShortWindow) {
        const double short_rate = rate(kShortWindow, kTotal);
        if (short_rate > highest_short_)
            highest_short_ = short_rate;
        if (history_.empty() || at - history_.back().first >= kShortWindow)
            history_.emplace_back(at, short_rate);
    }
    while (!history_.empty() && history_.front().first < at - kLongWindow)
        history_.pop_front();
}

double HashWindows::rate(std::chrono::seconds window, std::size_t thread) const {
    if (samples_.size() < 2)
        return 0.0;
    const Sample& last = samples_.back();
    const Sample* base = &samples_.front();
    // The base is the newest sample at least `window` older than the last, or the oldest held.
    // With samples at 0, 4, 9 and 12 s and a 10 s window, the cutoff is 2 s, the base is the
    // sample at 0, and the increase is divided by 12 s.
    for (const Sample& s : samples_) {
        if (s.at > last.at - window)
            break;
        base = &s;
    }
    const double seconds = std::chrono::duration<double>(last.at - base->at).count();
    if (seconds <= 0.0)
        return 0.0;
    const std::uint64_t now = counter_of(last.threads, last.total, thread);
    const std::uint64_t then = counter_of(base->threads, base->total, thread);
    // The counters are unsigned: subtracting a larger earlier value would wrap to a huge rate.
    return now > then ? static_cast<double>(now - then) / seconds : 0.0;
}

WindowRates HashWindows::total() const {
    return {rate(kShortWindow, kTotal), rate(kMediumWindow, kTotal), rate(kLongWindow, kTotal)};
}

WindowRates HashWindows::thread(std::size_t index) const {
    return {rate(kShortWindow, index), rate(kMediumWindow, index), rate(kLongWindow, index)};
}

std::size_t HashWindows::thread_count() const {
    return samples_.empty() ? 0 : samples_.back().threads.size();
}

std::vector<HistoryPoint> HashWindows::history() const {
    std::vector<HistoryPoint> points;
    if (samples_.empty())
        return points;
    const Clock::time_point newest = samples_.back().at;
    points.reserve(history_.size());
    for (const auto& [at, r] : history_)
        points.push_back({std::chrono::duration<double>(newest - at).count(), r});
    return points;
}

}  // namespace zol::monitor
