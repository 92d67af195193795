// The summary table that ends `make bench`: one row per figure, beside what
// it is compared with, read from the files the benchmarks left in a folder
// (bench/run.sh): Google Benchmark's JSON output, the JSON the other
// benchmarks write, and wrk's report. A figure whose benchmark did not run
// shows as "not run".
//   node bench/summary.mjs <folder>
import { existsSync, readFileSync } from "node:fs";

const folder = process.argv[2];
const read = (name) => (existsSync(`${folder}/${name}`) ? readFileSync(`${folder}/${name}`, "utf8") : null);
const json = (name) => {
  const text = read(name);
  return text ? JSON.parse(text) : null;
};

// A Google Benchmark result by name, options after a "/" aside (and by
// aggregate, for repeated ones).
const benchmark = (file, name, aggregate) =>
  json(file)?.benchmarks.find(
    (b) =>
      (b.run_name === name || b.run_name.startsWith(`${name}/`)) &&
      (aggregate ? b.aggregate_name === aggregate : b.run_type !== "aggregate"),
  );
const ms = (b) => b && b.real_time * { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit];
const fixed = (v, digits = 1) => (v === undefined || v === null || Number.isNaN(v) ? "?" : v.toFixed(digits));
const ratio = (a, b) => (a && b ? ` (${(a / b).toFixed(2)}x)` : "");

const rows = [];
const row = (figure, value, comparison = "") => rows.push([figure, value ?? "not run", comparison]);

{
  const codec = benchmark("bench_record_read.json", "BM_CodecRead");
  const other = benchmark("bench_record_read.json", "BM_NlohmannParseAndConvert");
  const mb = (b) => b && b.bytes_per_second / 1e6;
  row("record read, 1 MB record", codec && `${fixed(mb(codec))} MB/s`,
      other ? `nlohmann::json parse + convert ${fixed(mb(other))} MB/s${ratio(mb(codec), mb(other))}` : "");
}
{
  const t = json("tokens.json");
  const reference = !t
    ? ""
    : t.reference_skipped
      ? `gpt-tokenizer (node) skipped: ${t.reference_skipped}`
      : `gpt-tokenizer (node) ${fixed(t.reference_mb_per_s)} MB/s${ratio(t.ours_mb_per_s, t.reference_mb_per_s)}`;
  row(`count_tokens cl100k, ${t ? fixed(t.mb) : "?"} MB corpus`, t && `${fixed(t.ours_mb_per_s)} MB/s`, reference);
}
for (const [label, suffix] of [["one text", "OneText"], ["32 mixed texts", "32MixedTexts"]]) {
  const ours = benchmark("bench_transformer_embedding.json", `BM_Transformer_${suffix}`);
  const ort = benchmark("bench_transformer_embedding.json", `BM_Onnx_${suffix}`);
  const rate = (b) => b && b.items_per_second;
  row(`transformer embedding, ${label}, 1 CPU`, ours && `${fixed(rate(ours))} texts/s`,
      ort ? `ONNX Runtime ${fixed(rate(ort))} texts/s${ratio(rate(ours), rate(ort))}` : "");
}
{
  const runs = json("bench_hook_replay.json") ?? [];
  const at = (base) => runs.find((r) => r.run === "20 sessions, new records" && r.base === base);
  const shm = at("/dev/shm");
  const disk = at("/tmp");
  const both = (e) => e && `p50 ${fixed(e.p50_ms, 2)} ms, p99 ${fixed(e.p99_ms, 2)} ms`;
  for (const event of ["prompt.submit", "request.before", "tool.before", "tool.after", "turn.end"]) {
    const main = shm ?? disk;
    row(`hook replay ${event}, 20 sessions${shm ? " (tmpfs)" : ""}`, main && both(main.events[event]),
        shm && disk?.events[event] ? `on disk (/tmp): ${both(disk.events[event])}` : "");
  }
}
{
  const p50 = benchmark("bench_recall.json", "BM_Recall", "p50");
  const p99 = benchmark("bench_recall.json", "BM_Recall", "p99");
  const first = benchmark("bench_recall.json", "BM_FirstRecall");
  row("recall over 10,000 lessons", p50 && `p50 ${fixed(ms(p50), 2)} ms, p99 ${fixed(ms(p99), 2)} ms`,
      first ? `first recall (files parsed) ${fixed(ms(first))} ms` : "");
}
{
  const p50 = benchmark("bench_page_search.json", "BM_SearchPagePassages", "p50");
  const html = benchmark("bench_page_search.json", "BM_ConvertHtml5MB");
  row("page search over 100,000 chunks", p50 && `p50 ${fixed(ms(p50), 2)} ms`,
      html ? `converting a 5 MB HTML page ${fixed(ms(html))} ms` : "");
}
{
  const s = json("bench_stats_query.json");
  row("`wendro stats --days 30 --json`, 1,000,000 rows", s && `median ${fixed(s.command_ms)} ms`,
      s ? `the statistics read alone ${fixed(s.read_ms)} ms` : "");
}
{
  const m = json("bench_mcp_round_trip.json");
  const both = (e) => e && `p50 ${fixed(e.p50_ms, 3)} ms, p99 ${fixed(e.p99_ms, 3)} ms`;
  row("MCP tool call, memory search (no model)", m && both(m["memory search (no embedding model)"]),
      m ? `ping ${both(m.ping)}` : "");
}
{
  const events = json("bench_large_event.json") ?? [];
  for (const [bytes, label] of [[1 << 20, "1 MiB"], [16 << 20, "16 MiB"]]) {
    const e = events.find((r) => r.build === "this build" && r.bytes === bytes);
    row(`tool.before of ${label}, serve --http`, e && `p50 ${fixed(e.http_p50_ms, 2)} ms`,
        e ? `serve --stdio p50 ${fixed(e.stdio_p50_ms, 2)} ms${ratio(e.http_p50_ms, e.stdio_p50_ms)}, ` +
            `HTTP server ${fixed(e.http_resident_mb)} MB resident after` : "");
  }
}
{
  // The shapes crowd_memory.cpp runs, as it names them.
  const shapes = json("bench_crowd_memory.json") ?? [];
  for (const name of [
    "8 writes of 30 MB files, 8 unknown methods of 30 MB names",
    "16 prompts of 30 MB of prose",
    "16 prompts of 30 MB of prose, 50 clients that never read 8 MB answers",
    "16 prompts of one 30 MB word",
    "16 prompts of 30 MB of prose, each to a session of its own",
    "20 clients that never read 8 MB answers",
  ]) {
    const s = shapes.find((r) => r.name === name);
    row(`serve --http beside ${name}`, s && `peak ${fixed(s.peak_mb, 0)} MB resident`,
        s ? `${s.answers} answers, slowest small event ${fixed(s.slowest_event_ms, 0)} ms` : "");
  }
}
// wrk's report: requests per second and the latency percentiles.
const wrk = (name) => {
  const text = read(name);
  if (!text) return null;
  const rate = text.match(/Requests\/sec:\s+([\d.]+)/);
  const p50 = text.match(/^\s+50%\s+(\S+)/m);
  const p99 = text.match(/^\s+99%\s+(\S+)/m);
  return { rate: rate ? Number(rate[1]) : NaN, p50: p50?.[1] ?? "?", p99: p99?.[1] ?? "?" };
};
{
  const hook = wrk("http_wrk.txt");
  const team = wrk("instance_wrk.txt");
  row("HTTP hook server, server.version, 8 connections", hook && `${fixed(hook.rate, 0)} requests/s`,
      hook ? `latency p50 ${hook.p50}, p99 ${hook.p99}` : "");
  row("team server, GET /v1/me, 8 connections", team && `${fixed(team.rate, 0)} requests/s`,
      team ? `latency p50 ${team.p50}, p99 ${team.p99}` : "");
}

const header = ["figure", "value", "compared with"];
const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join("  ").trimEnd();
console.log("summary");
console.log(line(header));
console.log(line(widths.map((w) => "-".repeat(w))));
for (const r of rows) console.log(line(r));
