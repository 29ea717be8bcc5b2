/*
 * Builds the supervisor's page as one string: a fixed HTML text with its styles and script, in
 * which LinePage fills the marks @LANG@ and @FIGURES@. The script decides by the second mark what
 * the page is. With figures it draws them once and removes the sections that need a server. With
 * null it fetches figures.json and stations.json, asks again for whichever the event stream says
 * has changed, and gets a board's history and the CSV from the same server. The paths and JSON
 * names in the script must therefore change together with the server's.
 */
#include "cli/line_page.h"

namespace cli {

namespace {

// Every text of the ledger goes in through textContent, never as markup.
const char* const kPage = R"html(<!DOCTYPE html>
<html lang="@LANG@">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvel</title>
<style>
body { font-family: "Noto Sans", "WenQuanYi Micro Hei", sans-serif; margin: 0; background: #f3f4f6; color: #111827; }
header { background: #1f2937; color: #fff; padding: 10px 20px; display: flex; gap: 24px; align-items: baseline; flex-wrap: wrap; }
header h1 { font-size: 20px; margin: 0; }
.figure { font-size: 14px; } .figure b { font-size: 22px; margin-left: 4px; }
main { padding: 12px 20px; display: grid; grid-template-columns: repeat(auto-fit, minmax(420px, 1fr)); gap: 14px; }
section { background: #fff; border-radius: 6px; padding: 10px 14px; box-shadow: 0 1px 2px rgba(0,0,0,.15); }
section h2 { font-size: 16px; margin: 0 0 8px; }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
th, td { text-align: left; padding: 3px 6px; border-bottom: 1px solid #e5e7eb; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.tiles { display: flex; flex-wrap: wrap; gap: 6px; margin: 6px 0 10px; }
.tile { width: 150px; border-radius: 4px; padding: 5px 7px; font-size: 12px; color: #fff; overflow: hidden; }
.tile .state { font-size: 15px; font-weight: bold; }
.tile.waiting { background: #6b7280; } .tile.working { background: #2563eb; }
.tile.passed { background: #15803d; } .tile.failed { background: #b91c1c; }
.tile.alarm { outline: 4px solid #f59e0b; }
.stale { color: #b91c1c; font-weight: bold; }
.alarm-line { color: #92400e; background: #fef3c7; padding: 3px 6px; margin: 3px 0; border-radius: 3px; }
form { display: flex; gap: 6px; flex-wrap: wrap; align-items: center; margin-bottom: 6px; font-size: 13px; }
#status { font-size: 12px; color: #d1d5db; }
</style>
</head>
<body>
<header>
  <h1 data-t="title"></h1>
  <span class="figure"><span data-t="results"></span><b id="line-results">0</b></span>
  <span class="figure"><span data-t="yield"></span><b id="line-yield">-</b></span>
  <span class="figure"><span data-t="fpy"></span><b id="line-fpy">-</b></span>
  <span class="figure"><span data-t="perHour"></span><b id="line-per-hour">-</b></span>
  <span id="status"></span>
</header>
<main>
  <section id="live"><h2 data-t="stations"></h2><div id="stations"></div></section>
  <section><h2 data-t="alarms"></h2><div id="alarms"></div></section>
  <section><h2 data-t="byStation"></h2>
    <table><thead><tr><th data-t="station"></th><th data-t="socket"></th><th data-t="results"></th><th data-t="passed"></th>
    <th data-t="failed"></th><th data-t="yield"></th><th data-t="fpy"></th></tr></thead><tbody id="groups"></tbody></table></section>
  <section><h2 data-t="pareto"></h2><svg id="pareto" width="100%" height="220"></svg></section>
  <section><h2 data-t="hours"></h2><svg id="hours" width="100%" height="160"></svg></section>
  <section id="lookup-section"><h2 data-t="lookup"></h2>
    <form id="lookup"><input id="serial" size="28"><button data-t="find"></button></form>
    <table><thead><tr><th data-t="time"></th><th data-t="station"></th><th data-t="socket"></th><th data-t="outcome"></th><th data-t="text"></th></tr></thead>
    <tbody id="history"></tbody></table></section>
  <section id="export-section"><h2 data-t="export"></h2>
    <form id="export"><label data-t="from"></label><input id="from" type="datetime-local">
    <label data-t="to"></label><input id="to" type="datetime-local"><button data-t="download"></button></form></section>
</main>
<script>
"use strict";
const STATIC = @FIGURES@;
const WORDS = {
  en: {title: "Korvel: the line", results: "results", yield: "yield", fpy: "first-pass yield", perHour: "boards/hour",
       stations: "Stations, live", alarms: "Alarms", byStation: "Yield per station and socket", pareto: "Failures by reason",
       hours: "Results per hour (UTC)", lookup: "A board's history", find: "Look up", time: "time", station: "station",
       socket: "socket", passed: "passed", failed: "failed", outcome: "outcome", text: "what happened",
       export: "Records of a period (CSV)", from: "from", to: "to", download: "Download", none: "none",
       lastSeen: "last heard from", stale: "not heard from since", ended: "ended", waiting: "WAITING", working: "WORKING",
       passedTile: "PASS", failedTile: "FAIL", alarmOn: "alarm", noHistory: "no record of this serial number",
       live: "live", lost: "connection to the page's server lost; trying again", all: "(all)"},
  zh: {title: "Korvel：产线", results: "结果", yield: "良率", fpy: "一次通过率", perHour: "块/小时",
       stations: "工位（实时）", alarms: "报警", byStation: "各工位和插座的良率", pareto: "失败原因（帕累托）",
       hours: "每小时结果（UTC）", lookup: "单板历史", find: "查询", time: "时间", station: "工位",
       socket: "插座", passed: "通过", failed: "失败", outcome: "结果", text: "经过",
       export: "时段记录（CSV）", from: "从", to: "到", download: "下载", none: "无",
       lastSeen: "最后联系", stale: "失去联系自", ended: "已结束", waiting: "等待", working: "进行中",
       passedTile: "通过", failedTile: "失败", alarmOn: "报警", noHistory: "没有此序列号的记录",
       live: "实时", lost: "与页面服务器的连接中断，正在重试", all: "（全部）"}
};
const W = WORDS[document.documentElement.lang] || WORDS.en;
for (const e of document.querySelectorAll("[data-t]")) e.textContent = W[e.dataset.t];
let updates = 0;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function pct(x) { return (100 * x).toFixed(1) + " %"; }
function clear(e) { while (e.firstChild) e.removeChild(e.firstChild); }

function drawFigures(f) {
  document.getElementById("line-results").textContent = f.line.results;
  document.getElementById("line-yield").textContent = f.line.results ? pct(f.line.yield) : "-";
  document.getElementById("line-fpy").textContent = f.line.boards ? pct(f.line.firstPassYield) : "-";
  document.getElementById("line-per-hour").textContent = f.line.results > 1 ? f.boardsPerHour.toFixed(1) : "-";
  const body = document.getElementById("groups");
  clear(body);
  const row = (g, socket) => {
    const tr = el("tr");
    tr.dataset.station = g.station;
    if (socket) tr.dataset.socket = g.socket;
    tr.append(el("td", socket ? "" : g.station), el("td", socket ? g.socket : W.all), el("td", g.results, "n results"),
              el("td", g.passed, "n passed"), el("td", g.failed, "n failed"), el("td", pct(g.yield), "n yield"),
              el("td", pct(g.firstPassYield), "n fpy"));
    body.append(tr);
  };
  for (const s of f.stations) {
    row(s, false);
    for (const k of f.sockets) if (k.station === s.station) row(k, true);
  }
  drawPareto(f.reasons);
  drawHours(f.hours);
}

function svg(tag, attrs, text) {
  const e = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = String(text);
  return e;
}

function drawPareto(reasons) {
  const s = document.getElementById("pareto");
  clear(s);
  if (!reasons.length) { s.append(svg("text", {x: 10, y: 20}, W.none)); return; }
  const w = s.clientWidth || 600, h = 220, top = 10, bottom = 60, max = reasons[0].count;
  const bw = (w - 40) / reasons.length;
  let points = [];
  reasons.forEach((r, i) => {
    const bh = (h - top - bottom) * r.count / max, x = 30 + i * bw;
    const bar = svg("rect", {x: x + 4, y: h - bottom - bh, width: Math.max(bw - 8, 2), height: bh, fill: "#b91c1c"});
    bar.dataset.outcome = r.outcome; bar.dataset.count = r.count;
    s.append(bar, svg("text", {x: x + bw / 2, y: h - bottom - bh - 3, "text-anchor": "middle", "font-size": 11}, r.count),
             svg("text", {x: x + 4, y: h - bottom + 14, "font-size": 11, transform: `rotate(20 ${x + 4} ${h - bottom + 14})`}, r.outcome));
    points.push(`${x + bw / 2},${top + (h - top - bottom) * (1 - r.cumulative)}`);
  });
  s.append(svg("polyline", {points: points.join(" "), fill: "none", stroke: "#1f2937", "stroke-width": 2}));
}

function drawHours(hours) {
  const s = document.getElementById("hours");
  clear(s);
  if (!hours.length) { s.append(svg("text", {x: 10, y: 20}, W.none)); return; }
  const shown = hours.slice(-24), w = s.clientWidth || 600, h = 160, max = Math.max(...shown.map(x => x.results));
  const bw = (w - 20) / shown.length;
  shown.forEach((r, i) => {
    const bh = (h - 40) * r.results / max, x = 10 + i * bw;
    s.append(svg("rect", {x: x + 2, y: h - 25 - bh, width: Math.max(bw - 4, 2), height: bh, fill: "#2563eb"}),
             svg("text", {x: x + bw / 2, y: h - 28 - bh, "text-anchor": "middle", "font-size": 10}, r.results),
             svg("text", {x: x + bw / 2, y: h - 10, "text-anchor": "middle", "font-size": 10}, r.hour.slice(11, 13)));
  });
}

function drawStations(list) {
  const box = document.getElementById("stations"), alarms = document.getElementById("alarms");
  clear(box); clear(alarms);
  for (const st of list) {
    const head = el("div");
    head.dataset.station = st.station;
    head.append(el("b", st.station), el("span", " " + (st.host || "") + " "));
    const v = st.view || {};
    if (v.ended) head.append(el("span", W.ended + " " + st.seen));
    else if (st.stale) head.append(el("span", W.stale + " " + st.seen, "stale"));
    else head.append(el("span", W.lastSeen + " " + st.seen));
    if (v.ledger) head.append(el("div", v.ledger));
    box.append(head);
    const tiles = el("div", null, "tiles");
    for (const t of v.tiles || []) {
      const tile = el("div", null, "tile " + t.state + (t.alarm ? " alarm" : ""));
      const word = {waiting: W.waiting, working: W.working, passed: W.passedTile, failed: W.failedTile}[t.state] || t.state;
      tile.append(el("div", t.name || t.port), el("div", word, "state"), el("div", t.serial || ""),
                  el("div", t.doing || t.reason || ""));
      tiles.append(tile);
      if (t.alarm) alarms.append(el("div", `${st.station} ${t.name || t.port}: ${W.alarmOn} ${t.reason || ""}`, "alarm-line"));
    }
    box.append(tiles);
  }
  if (!alarms.firstChild) alarms.append(el("div", W.none));
}

// What changed ("records", "stations", "both"), asked again; one question at a time.
let asking = false, owed = "";
async function refresh(what) {
  if (asking) { owed = owed && owed !== what ? "both" : what; return; }
  asking = true;
  try {
    if (what !== "stations") drawFigures(await fetch("figures.json").then(r => r.json()));
    if (what !== "records") drawStations(await fetch("stations.json").then(r => r.json()));
    document.getElementById("status").textContent = W.live + " " + (++updates);
    document.body.dataset.updates = updates;
  } catch (e) {
    document.getElementById("status").textContent = W.lost;
  }
  asking = false;
  if (owed) { const next = owed; owed = ""; refresh(next); }
}

if (STATIC) {
  drawFigures(STATIC);
  for (const id of ["live", "lookup-section", "export-section"]) document.getElementById(id).remove();
} else {
  refresh("both");
  const events = new EventSource("events");
  events.onmessage = (e) => refresh(e.data);
  // Back after a break: what changed meanwhile was not heard.
  let opened = false;
  events.onopen = () => { if (opened) refresh("both"); opened = true; };
  events.onerror = () => { document.getElementById("status").textContent = W.lost; };
  async function lookup(serial) {
    const rows = await fetch("serial.json?sn=" + encodeURIComponent(serial)).then(r => r.json());
    const body = document.getElementById("history");
    clear(body);
    if (!rows.length) { const tr = el("tr"); tr.append(el("td", W.noHistory)); body.append(tr); }
    for (const r of rows) {
      const tr = el("tr");
      tr.append(el("td", r.time), el("td", r.station), el("td", r.socket), el("td", r.outcome), el("td", r.text));
      body.append(tr);
    }
    body.dataset.serial = serial;
  }
  document.getElementById("lookup").addEventListener("submit", (e) => {
    e.preventDefault();
    lookup(document.getElementById("serial").value);
  });
  // A board's history can be linked to: ?sn=SERIAL.
  const asked = new URLSearchParams(location.search).get("sn");
  if (asked !== null) { document.getElementById("serial").value = asked; lookup(asked); }
  document.getElementById("export").addEventListener("submit", (e) => {
    e.preventDefault();
    const q = new URLSearchParams();
    for (const id of ["from", "to"]) {
      const v = document.getElementById(id).value;
      if (v) q.set(id, v.length === 16 ? v + ":00Z" : v + "Z");
    }
    location.href = "export.csv?" + q.toString();
  });
}
</script>
</body>
</html>
)html";

// Replaces each `from` in `text` in place, from left to right. Inserted text is not searched
// again, so `to` may itself contain `from`. `from` must not be empty: an empty text is found at
// every position and the loop would not end. A `from` that does not occur leaves the text as it
// was, with no error, so a mark renamed in kPage alone would stay in the page unfilled.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The search goes on just past the inserted text. In "a<b<c", with "<" turned into six
    // characters, the first match is at 1 and the next search starts at 1 + 6 = 7, on the "b"; the
    // second match is then at 8.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        // The text may grow or shrink here, so a position past `at` taken earlier would no longer
        // hold; the loop keeps none but `at`.
        text.replace(at, from.size(), to);
    }
}

}  // namespace

// `figures` must be JSON text: it stands unquoted after "const STATIC =" and is not parsed or
// checked here, so a broken text would stop the whole script. An empty one becomes null, which
// sends the script into its live branch. An object counts as true there, even with no results in
// it, and gives the fixed drawing; it must then carry line, stations, sockets, reasons and hours,
// which drawFigures reads without a test.
std::string LinePage(bool chinese, const std::string& figures)
{
    // A copy, since the marks are overwritten and kPage must serve the next call. The script in it
    // relies on the order of the figures: drawPareto scales every bar by reasons[0].count, so the
    // largest reason must come first. With a largest count of 10, a reason counted 5 gets (220 -
    // 10 - 60) * 5 / 10 = 75 pixels. drawHours keeps the last 24 entries, which are the latest
    // only if the hours come oldest first. Yields are shares, not percentages: 0.985 is shown as
    // 98.5 %.
    std::string page = kPage;
    // Inside a script element: no "<" may close it early.
    std::string data = figures.empty() ? "null" : figures;
    ReplaceAll(data, "<", "\\u003c");
    // Done before the figures go in, or a text in them that happened to read @LANG@ would be
    // changed as well. The value becomes the document's lang attribute, by which the script picks
    // its table in WORDS. A code with no table there falls back to English, so a further language
    // needs its own entry under the same key.
    ReplaceAll(page, "@LANG@", chinese ? "zh" : "en");
    // Comes last, so that no later replacement searches the figures. The mark has no quotes around
    // it in the script: what goes in is read as a value, not as a text.
    ReplaceAll(page, "@FIGURES@", data);
    // In a live page the export form sends times as typed and marks them as UTC, without
    // converting from the browser's time zone. "2027-01-04T08:00" has 16 characters and gets
    // ":00Z"; a time with seconds gets just "Z". An empty field is left out of the query, and the
    // server then uses its default for that end.
    return page;
}

}  // namespace cli
