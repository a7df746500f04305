/*
 * Renders one telemetry snapshot as Prometheus text. A writer appends to a single string: first
 * the HELP and TYPE lines of a metric family, then its samples, and the finished text is moved out
 * at the end. The order of calls is therefore the order of the output, and a family's header has
 * to come before its values. Sections for the pool, job, huge pages and RandomX are left out
 * entirely when the snapshot has no such data, rather than reported as zero.
 */
#include "monitor/metrics_text.hpp"

#include <fmt/format.h>

#include <string_view>

namespace zol::monitor {
namespace {

// A label value with backslash, double quote and line feed escaped.
std::string label(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // A raw quote would end the label value early and a raw line feed would split the sample line;
    // a"b is written as a\"b.
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

class Writer {
  public:
    // `help` is written without escaping, so it must not contain a line feed or a backslash. Call
    // this once per family, before its first value.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                       type);
    }
    // `labels` is the ready-made list without its braces, with its values already escaped. In the
    // format string the doubled braces print literal ones: name x, labels a="b" and value 2 give
    // x{a="b"} 2.
    void value(std::string_view name, std::string_view labels, double v) {
        if (labels.empty())
            fmt::format_to(std::back_inserter(text_), "{} {}\n", name, v);
        else
            fmt::format_to(std::back_inserter(text_), "{}{{{}}} {}\n", name, labels, v);
    }
    // A separate overload keeps counters exact; as doubles, integers above 2^53 could be rounded.
    // A plain int argument would be ambiguous between the two, which is why callers spell out
    // std::uint64_t.
    void value(std::string_view name, std::string_view labels, std::uint64_t v) {
        if (labels.empty())
            fmt::format_to(std::back_inserter(text_), "{} {}\n", name, v);
        else
            fmt::format_to(std::back_inserter(text_), "{}{{{}}} {}\n", name, labels, v);
    }
    // Moves the text out, so this must be the last call on the writer.
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

void rates(Writer& w, std::string_view name, std::string_view extra, const WindowRates& r) {
    // The comma is added only when there are labels to join: thread="3" gives
    // thread="3",window="10s", while an empty `extra` leaves just the window label.
    const std::string prefix = extra.empty() ? "" : std::string(extra) + ",";
    w.value(name, prefix + "window=\"10s\"", r.short_window);
    w.value(name, prefix + "window=\"60s\"", r.medium_window);
    w.value(name, prefix + "window=\"15m\"", r.long_window);
}

}  // namespace

std::string metrics_text(const Snapshot& s) {
    Writer w;
    w.family("zol_hashrate_hashes_per_second", "gauge",
             "Hash rate of all hashing threads over a sliding window.");
    rates(w, "zol_hashrate_hashes_per_second", "", s.rates);
    w.family("zol_hashrate_highest_hashes_per_second", "gauge",
             "Highest hash rate over any full 10-second window so far.");
    w.value("zol_hashrate_highest_hashes_per_second", "window=\"10s\"", s.highest_short);
    w.family("zol_thread_hashrate_hashes_per_second", "gauge",
             "Hash rate of one hashing thread over a sliding window.");
    // The threads are walked once per family, not once in all, because the format wants all
    // samples of a family together under its header. The label is the thread's position in the
    // snapshot.
    for (std::size_t i = 0; i < s.threads.size(); ++i)
        rates(w, "zol_thread_hashrate_hashes_per_second", fmt::format("thread=\"{}\"", i),
              s.threads[i].rates);
    w.family("zol_hashes_total", "counter", "Hashes computed since the miner started.");
    w.value("zol_hashes_total", "", s.hashes);
    w.family("zol_thread_hashes_total", "counter", "Hashes computed by one hashing thread.");
    for (std::size_t i = 0; i < s.threads.size(); ++i)
        w.value("zol_thread_hashes_total", fmt::format("thread=\"{}\"", i), s.threads[i].hashes);

    w.family("zol_shares_total", "counter",
             "Shares submitted, by the pool's verdict (stale: rejected as stale).");
    w.value("zol_shares_total", "result=\"accepted\"", s.accepted);
    w.value("zol_shares_total", "result=\"rejected\"", s.rejected);
    w.value("zol_shares_total", "result=\"stale\"", s.stale);
    w.family("zol_share_latency_seconds", "histogram",
             "Round trip of a share submission until the pool's verdict.");
    // Prometheus buckets are cumulative: each one also counts the observations in the smaller
    // ones. A round trip of 0.03 s is missing from the 0.01 and 0.025 buckets and is counted in
    // 0.05 and every later one.
    for (std::size_t i = 0; i < LatencyHistogram::kBounds.size(); ++i) {
        w.value("zol_share_latency_seconds_bucket",
                fmt::format("le=\"{}\"", LatencyHistogram::kBounds[i]), s.latency.cumulative(i));
    }
    // The format requires this bucket and it must equal the count below; it also covers round
    // trips longer than the last bound.
    w.value("zol_share_latency_seconds_bucket", "le=\"+Inf\"", s.latency.count());
    w.value("zol_share_latency_seconds_sum", "", s.latency.sum());
    w.value("zol_share_latency_seconds_count", "", s.latency.count());

    w.family("zol_blocks_found_total", "counter", "Blocks found (solo mining).");
    w.value("zol_blocks_found_total", "", s.blocks_found);
    w.family("zol_blocks_submitted_total", "counter",
             "Blocks handed to the node, by its answer (solo mining).");
    w.value("zol_blocks_submitted_total", "result=\"accepted\"", s.blocks_accepted);
    w.value("zol_blocks_submitted_total", "result=\"rejected\"", s.blocks_rejected);

    if (s.pool) {
        w.family("zol_pool_connected", "gauge", "1 while the miner is logged in to its pool.");
        w.value("zol_pool_connected", "", std::uint64_t{s.pool->connected ? 1u : 0u});
        w.family("zol_pool_info", "gauge", "The pool the miner mines at.");
        // An info metric has the constant value 1 and carries its data in the labels. The URL and
        // dialect are text from outside this function, so they are escaped.
        w.value(
            "zol_pool_info",
            fmt::format("url=\"{}\",dialect=\"{}\"", label(s.pool->url), label(s.pool->dialect)),
            std::uint64_t{1});
        w.family("zol_pool_reconnections_total", "counter",
                 "Connections to the pool after the first one.");
        w.value("zol_pool_reconnections_total", "", s.pool->reconnections);
    }
    if (s.job) {
        w.family("zol_job_height", "gauge", "Block height of the job being mined.");
        w.value("zol_job_height", "", s.job->height);
        w.family("zol_job_difficulty", "gauge",
                 "Difficulty of the job being mined (share difficulty in pool mining).");
        w.value("zol_job_difficulty", "", s.job->difficulty);
        w.family("zol_algorithm_info", "gauge", "Proof-of-work algorithm of the job being mined.");
        w.value("zol_algorithm_info", fmt::format("algorithm=\"{}\"", label(s.job->algorithm)),
                std::uint64_t{1});
    }
    w.family("zol_intensity", "gauge",
             "CryptoNight hashes in flight per hashing thread (0: chosen by the miner, auto).");
    w.value("zol_intensity", "", std::uint64_t{s.run.intensity});
    // Obtained and wanted are separate gauges, so a reader can compare them to see how many
    // scratchpads went without huge pages.
    if (s.huge_pages) {
        w.family("zol_huge_pages_obtained", "gauge", "Scratchpads placed on huge pages.");
        w.value("zol_huge_pages_obtained", "", s.huge_pages->obtained);
        w.family("zol_huge_pages_wanted", "gauge", "Scratchpads the hashing threads use.");
        w.value("zol_huge_pages_wanted", "", s.huge_pages->total);
    }
    if (s.randomx) {
        w.family("zol_randomx_info", "gauge", "RandomX memory mode in use.");
        w.value("zol_randomx_info", fmt::format("mode=\"{}\"", label(s.randomx->mode)),
                std::uint64_t{1});
        w.family("zol_randomx_dataset_build_seconds", "gauge",
                 "Time the last RandomX cache (and dataset) build took.");
        w.value("zol_randomx_dataset_build_seconds", "", s.randomx->dataset_build_seconds);
    }
    w.family("zol_uptime_seconds", "gauge", "Time since the miner started.");
    w.value("zol_uptime_seconds", "", s.uptime_seconds);
    w.family("zol_build_info", "gauge", "Version and mode of this miner.");
    w.value("zol_build_info",
            fmt::format("version=\"{}\",mode=\"{}\"", label(s.run.version), label(s.run.mode)),
            std::uint64_t{1});
    return w.take();
}

}  // namespace zol::monitor
