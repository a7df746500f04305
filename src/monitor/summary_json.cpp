/*
 * Copies a Snapshot into one JSON object, working only on the snapshot it is given. The thread and
 * history arrays are built first, then the document with its fixed keys, and last the optional
 * sections that have a value overwrite their nulls. Readers can therefore count on every top-level
 * key being present.
 */
#include "monitor/summary_json.hpp"

namespace zol::monitor {
namespace {

using nlohmann::json;

// Shared by the process totals and the per-thread entries, so both carry the same three window
// keys.
json rates(const WindowRates& r) {
    return {{"10s", r.short_window}, {"60s", r.medium_window}, {"15m", r.long_window}};
}

}  // namespace

json summary_json(const Snapshot& s) {
    // Made an array explicitly: a default json value is null and would stay so with no threads,
    // while the status page reads the length of this list.
    json threads = json::array();
    for (std::size_t i = 0; i < s.threads.size(); ++i) {
        threads.push_back({{"thread", i},
                           {"hashrate", rates(s.threads[i].rates)},
                           {"hashes", s.threads[i].hashes}});
    }
    json history = json::array();
    for (const HistoryPoint& p : s.history)
        history.push_back({{"seconds_ago", p.seconds_ago}, {"hashrate", p.rate}});

    json hashrate = rates(s.rates);
    hashrate["highest_10s"] = s.highest_short;
    // Count and sum rather than an average, so a reader can divide for itself and handle a count
    // of zero.
    json latency = {{"count", s.latency.count()}, {"sum_seconds", s.latency.sum()}};
    json doc = {
        {"version", s.run.version},
        {"mode", s.run.mode},
        {"uptime_seconds", s.uptime_seconds},
        {"hashrate", hashrate},
        {"hashes", s.hashes},
        {"threads", threads},
        {"intensity", s.run.intensity},
        {"shares",
         {{"accepted", s.accepted},
          {"rejected", s.rejected},
          {"stale", s.stale},
          {"latency", latency}}},
        {"blocks",
         {{"found", s.blocks_found},
          {"accepted", s.blocks_accepted},
          {"rejected", s.blocks_rejected}}},
        {"pool", nullptr},
        {"job", nullptr},
        {"randomx", nullptr},
        {"huge_pages", nullptr},
        {"history", history},
    };
    // Null here means there is no pool record, which differs from a pool with "connected" false.
    if (s.pool) {
        doc["pool"] = {{"connected", s.pool->connected},
                       {"url", s.pool->url},
                       {"dialect", s.pool->dialect},
                       {"reconnections", s.pool->reconnections}};
    }
    if (s.job) {
        doc["job"] = {{"height", s.job->height},
                      {"difficulty", s.job->difficulty},
                      {"algorithm", s.job->algorithm}};
    }
    if (s.randomx) {
        doc["randomx"] = {{"mode", s.randomx->mode},
                          {"dataset_build_seconds", s.randomx->dataset_build_seconds}};
    }
    if (s.huge_pages)
        doc["huge_pages"] = {{"obtained", s.huge_pages->obtained}, {"total", s.huge_pages->total}};
    return doc;
}

}  // namespace zol::monitor
