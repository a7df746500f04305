/*
 * Holds the whole page as a compile-time string and hands out a view of it. In the browser,
 * refresh() runs at load and then every 5000 ms; it fetches the summary uncached and gives the
 * parsed document to show(), which fills elements by id and passes the history to chart(). A
 * failed fetch, an error status or a document that show() cannot read ends in the catch branch,
 * which changes the state line and leaves the figures already shown. The script relies on the keys
 * that summary_json() writes, so a key renamed there must be renamed here too.
 */
#include "monitor/status_page.hpp"

namespace zol::monitor {
namespace {

// The literal ends only at the closing parenthesis followed by html and a quote, so the page may
// use quotes and parentheses freely. chart() spreads 900 s over the width with the newest point at
// the right: at width 600, a point 450 s old lands at x = 300, and older ones than 900 s stick to
// the left edge. The scale tops out at 1.1 times the highest rate, which puts the peak at y = 34
// and zero at y = 214; the minimum of 1 avoids dividing by zero when all rates are zero. The
// viewBox follows the measured width, hence the redraw on resize.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zol-miner</title>
<style>
:root { color-scheme: light dark; --bg: #f4f6f8; --card: #fff; --ink: #1b2430; --dim: #5b6776;
        --accent: #1f7a4d; --bad: #b3261e; --line: #d9dee4; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #11161c; --card: #1a2129; --ink: #e6ebf0; --dim: #94a1b0; --accent: #4cc38a;
          --bad: #ff8a80; --line: #2c3641; }
}
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
       background: var(--bg); color: var(--ink); }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: .5em 1em;
         padding: 14px 18px; border-bottom: 1px solid var(--line); background: var(--card); }
header h1 { font-size: 1.2em; margin: 0; }
#state { font-weight: 600; }
#state.ok { color: var(--accent); } #state.bad { color: var(--bad); }
main { max-width: 1100px; margin: 0 auto; padding: 14px; display: grid; gap: 14px;
       grid-template-columns: repeat(auto-fit, minmax(240px, 1fr)); }
section { background: var(--card); border: 1px solid var(--line); border-radius: 10px;
          padding: 12px 14px; }
section.wide { grid-column: 1 / -1; }
h2 { font-size: .8em; text-transform: uppercase; letter-spacing: .06em; color: var(--dim);
     margin: 0 0 8px; }
.big { font-size: 2em; font-weight: 650; font-variant-numeric: tabular-nums; }
dl { display: grid; grid-template-columns: auto 1fr; gap: 4px 12px; margin: 0; }
dt { color: var(--dim); } dd { margin: 0; font-variant-numeric: tabular-nums;
     overflow-wrap: anywhere; }
svg { width: 100%; height: 220px; display: block; }
#chart .grid { stroke: var(--line); stroke-width: 1; }
#chart .axis { fill: var(--dim); font-size: 11px; }
#line { fill: none; stroke: var(--accent); stroke-width: 2; vector-effect: non-scaling-stroke; }
#area { fill: var(--accent); opacity: .12; }
</style>
</head>
<body>
<header><h1>zol-miner</h1><span id="state">connecting…</span><span id="version"></span></header>
<main>
<section><h2>Hash rate (10 s)</h2><div class="big" id="rate10">–</div>
  <dl><dt>60 s</dt><dd id="rate60">–</dd><dt>15 min</dt><dd id="rate900">–</dd>
  <dt>Highest 10 s</dt><dd id="highest">–</dd></dl></section>
<section><h2>Shares</h2><div class="big" id="accepted">–</div>
  <dl><dt>Rejected</dt><dd id="rejected">–</dd><dt>Stale</dt><dd id="stale">–</dd>
  <dt>Avg latency</dt><dd id="latency">–</dd><dt>Blocks</dt><dd id="blocks">–</dd></dl></section>
<section><h2>Pool and job</h2>
  <dl><dt>Pool</dt><dd id="pool">–</dd><dt>Height</dt><dd id="height">–</dd>
  <dt>Difficulty</dt><dd id="difficulty">–</dd><dt>Algorithm</dt><dd id="algorithm">–</dd></dl></section>
<section><h2>Miner</h2>
  <dl><dt>Uptime</dt><dd id="uptime">–</dd><dt>Hashes</dt><dd id="hashes">–</dd>
  <dt>Threads</dt><dd id="threads">–</dd><dt>Intensity</dt><dd id="intensity">–</dd></dl></section>
<section class="wide"><h2>Hash rate, last 15 minutes (10-s windows)</h2>
<svg id="chart" viewBox="0 0 600 220" role="img"
     aria-label="hash rate over the last 15 minutes">
  <g id="grid"></g><path id="area" d=""></path><path id="line" d=""></path>
</svg></section>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const set = (id, text) => { $(id).textContent = text; };
function rate(h) {
  if (h >= 1e6) return (h / 1e6).toFixed(2) + " MH/s";
  if (h >= 1e3) return (h / 1e3).toFixed(2) + " KH/s";
  return h.toFixed(2) + " H/s";
}
function duration(s) {
  s = Math.floor(s);
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  return (d ? d + "d " : "") + String(h).padStart(2, "0") + "h " + String(m).padStart(2, "0") +
         "m " + String(s % 60).padStart(2, "0") + "s";
}
const NS = "http://www.w3.org/2000/svg";
function chart(history) {
  const svg = $("chart");
  const W = Math.max(200, Math.round(svg.getBoundingClientRect().width) || 600);
  const H = 220, top = 16, bottom = 6, span = 900;
  svg.setAttribute("viewBox", "0 0 " + W + " " + H);
  const max = Math.max(1, ...history.map((p) => p.hashrate)) * 1.1;
  const x = (ago) => W - (Math.min(ago, span) / span) * W;
  const y = (v) => top + (H - top - bottom) * (1 - v / max);
  const grid = $("grid");
  grid.replaceChildren();
  for (let i = 0; i <= 3; i++) {
    const v = max * i / 3, line = document.createElementNS(NS, "line");
    line.setAttribute("class", "grid");
    line.setAttribute("x1", 0); line.setAttribute("x2", W);
    line.setAttribute("y1", y(v)); line.setAttribute("y2", y(v));
    const label = document.createElementNS(NS, "text");
    label.setAttribute("class", "axis"); label.setAttribute("x", 4);
    label.setAttribute("y", y(v) - 4); label.textContent = rate(v);
    grid.append(line, label);
  }
  const points = history.map((p) => x(p.seconds_ago).toFixed(1) + "," + y(p.hashrate).toFixed(1));
  if (points.length === 0) { $("line").setAttribute("d", ""); $("area").setAttribute("d", ""); return; }
  const path = "M" + points.join(" L");
  $("line").setAttribute("d", path);
  const first = x(history[0].seconds_ago).toFixed(1), last = x(history[history.length - 1].seconds_ago).toFixed(1);
  $("area").setAttribute("d", path + " L" + last + "," + (H - bottom) + " L" + first + "," + (H - bottom) + " Z");
}
let lastHistory = [];
window.addEventListener("resize", () => chart(lastHistory));
function show(s) {
  set("rate10", rate(s.hashrate["10s"]));
  set("rate60", rate(s.hashrate["60s"]));
  set("rate900", rate(s.hashrate["15m"]));
  set("highest", rate(s.hashrate.highest_10s));
  set("accepted", s.shares.accepted + " accepted");
  set("rejected", s.shares.rejected);
  set("stale", s.shares.stale);
  const lat = s.shares.latency;
  set("latency", lat.count ? Math.round(1000 * lat.sum_seconds / lat.count) + " ms" : "–");
  set("blocks", s.blocks.found + " found, " + s.blocks.accepted + " accepted");
  set("pool", s.pool ? (s.pool.connected ? "connected: " : "disconnected: ") + s.pool.url
                      : "solo (node)");
  set("height", s.job ? s.job.height : "–");
  set("difficulty", s.job ? s.job.difficulty : "–");
  set("algorithm", s.job ? s.job.algorithm + (s.randomx ? " (" + s.randomx.mode + ")" : "") : "–");
  set("uptime", duration(s.uptime_seconds));
  set("hashes", s.hashes);
  set("threads", s.threads.length);
  set("intensity", s.intensity ? s.intensity + "/5" : "auto");
  set("version", "v" + s.version + " · " + s.mode);
  lastHistory = s.history;
  chart(lastHistory);
  const ok = !s.pool || s.pool.connected;
  $("state").className = ok ? "ok" : "bad";
  set("state", ok ? "mining" : "pool disconnected");
}
async function refresh() {
  try {
    const reply = await fetch("api/summary", { cache: "no-store" });
    if (!reply.ok) throw new Error("HTTP " + reply.status);
    show(await reply.json());
  } catch (e) {
    $("state").className = "bad";
    set("state", "miner unreachable (" + e.message + ")");
  }
}
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)html";

}  // namespace

// The view points into static storage, so it stays valid for the whole process and needs no copy
// or release. The script fetches the relative path "api/summary", which the browser resolves
// against the page's own address: served at "/", it asks for /api/summary, but served under a
// deeper path it would look for the summary beside itself there. A null pool in that reply is
// shown as solo mining and counts as a good state, while a null job leaves dashes.
std::string_view status_page() {
    return kPage;
}

}  // namespace zol::monitor
