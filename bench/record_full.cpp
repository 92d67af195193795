// Loading and saving a session record with every block filled: the session
// info with its accounting, authorization and ledger, a full turn block, and
// the whole record file with 200 messages read from and written to disk.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/wendro/record/full_fixture.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/core/files.hpp"
#include "wendro/record/record_file.hpp"
#include "wendro/record/saved_session.hpp"
#include "wendro/record/session_info.hpp"
#include "wendro/record/turn_state.hpp"
#include "wendro/session/record_files.hpp"

namespace {

using namespace wendro;
using namespace wendro::record;

// Times JSON encoding and decoding of session records that are built in memory before the clock
// starts. The first two benchmarks run the codec over an info and turn pair and report throughput.
// The later ones build a Store, which owns a filled RecordFile and a temporary folder, and collect
// one duration per iteration in Samples, which turns them into counters after the loop. Reading
// through a Store needs an earlier save on the same object, because save fills the byte buffer
// and, for disk runs, the file.
struct Blocks {
  SessionInfo info;
  TurnState turn;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses wendro::codec, so the unnamed
// namespace is closed before it and opened again after it. It also has to come before the first
// codec call on Blocks, which would otherwise use the primary template.
template <>
struct wendro::codec::Record<Blocks> {
  static constexpr std::string_view display = "Blocks";
  static constexpr auto fields = std::tuple{
      required("info", &Blocks::info),
      required("turn", &Blocks::turn),
  };
};

namespace {

Blocks full_blocks() { return Blocks{fixture::full_info(), fixture::full_turn()}; }

void BM_SaveFullBlocks(benchmark::State& state) {
  Blocks blocks = full_blocks();
  std::string out;
  for (auto _ : state) {
    // Clearing a string normally keeps its storage, so iterations after the first write into
    // memory that is already large enough.
    out.clear();
    auto r = codec::write_json(out, blocks);
    benchmark::DoNotOptimize(r);
  }
  // `out` still holds the last text here. Each iteration encodes the same blocks, so iterations
  // times this size is the total written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_SaveFullBlocks)->Unit(benchmark::kMicrosecond);

void BM_LoadFullBlocks(benchmark::State& state) {
  std::string text;
  (void)codec::write_json(text, full_blocks());
  for (auto _ : state) {
    auto blocks = codec::read_json<Blocks>(text);
    if (!blocks) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadFullBlocks)->Unit(benchmark::kMicrosecond);

// The whole record file as the session store keeps it: the info and turn
// blocks above, 200 conversation messages, the agent's tools, plan, status and
// the smaller session-level records.
Message message(std::size_t n) {
  Message m;
  // Timestamps rise by 7 per message: message 0 gets 1765000000 and message 199 gets 1765001393.
  m.timestamp = 1765000000 + n * 7;
  m.id = "msg-" + std::to_string(n);
  // Four messages form one exchange: 4 is a user request, 5 an assistant tool call, 6 the tool's
  // answer and 7 the assistant's reply. The 200 messages hold 50 of each kind.
  switch (n % 4) {
    case 0:
      m.role = "user";
      m.content = "Please look at the parser again: the test case_" + std::to_string(n) +
                  " still fails with an empty input and a \"quoted\" name. " + std::string(240, 'u');
      break;
    case 1:
      m.role = "assistant";
      m.content = "I will run the tests first and then read src/lib.rs.\n" + std::string(400, 'a');
      // json::array makes the outer value an array whatever its element looks like. The
      // "arguments" entry is JSON kept as a string, so its quotes have to be escaped again when
      // the record is written.
      m.tool_calls = codec::JsonValue(nlohmann::json::array(
          {{{"id", "call_" + std::to_string(n)},
            {"type", "function"},
            {"function", {{"name", "Bash"}, {"arguments", "{\"command\":\"cargo test -- case_" + std::to_string(n) + "\"}"}}}}}));
      // Every second tool-calling message carries thinking: 1, 9 and 17 do, 5 and 13 do not, which
      // makes 25 of the 200.
      if (n % 8 == 1) m.thinking = codec::JsonValue(nlohmann::json{{"text", std::string(600, 't')}, {"signature", "c2ln"}});
      break;
    case 2:
      m.role = "tool";
      // Refers to the id that the message just before it created, so message 6 answers call_5.
      // This case starts at n = 2, so the subtraction cannot wrap.
      m.tool_call_id = "call_" + std::to_string(n - 1);
      m.name = "Bash";
      m.content = "running 48 tests\n" + std::string(1800, 'o') + "\ntest result: FAILED. 47 passed; 1 failed";
      break;
    default:
      m.role = "assistant";
      m.content = "The failure comes from the tokenizer's handling of \u00e9 and \u4e2d; fixing it.\n" + std::string(700, 'b');
      // This case sees n = 3, 7, 11, 15 and so on, and one in three of them is cached: 3 and 15
      // are, 7 and 11 are not. Only cached messages get a cache_ttl.
      m.cached = n % 12 == 3;
      if (m.cached) m.cache_ttl = "5m";
      break;
  }
  return m;
}

// Starts from the default record and overwrites members with filled values; a member not assigned
// here keeps its default.
RecordFile full_record() {
  RecordFile r = default_record_file();
  r.info = fixture::full_info();
  r.turn = fixture::full_turn();
  // BM_LoadSavedSession aborts unless it reads exactly 200 messages, so the two numbers have to
  // change together.
  for (std::size_t i = 0; i < 200; ++i) r.messages.push_back(message(i));
  r.client = ProgramInfo{"agent-cli", "2.4.1"};
  r.agent_model = "model-large";
  r.allowed_effects = {{"pre_tool", {"block", "ask", "context"}}, {"stop", {"continue", "context"}}};
  r.workdir = "/home/ana/src/app";
  r.project = "app";
  r.git_remote = "git@example.com:ana/app.git";
  for (int i = 0; i < 30; ++i) {
    // Tools 0 to 19 have an empty second field and 20 to 29 have "docs", the name also listed in
    // guard_calls.servers below. The flag after the schema alternates, true for even i.
    r.tools.push_back({"tool_" + std::to_string(i), i < 20 ? "" : "docs", "Runs step " + std::to_string(i) + std::string(200, 'd'),
                       codec::JsonValue(nlohmann::json{{"type", "object"},
                                                       {"properties", {{"command", {{"type", "string"}}}, {"timeout", {{"type", "integer"}}}}},
                                                       {"required", {"command"}}}),
                       i % 2 == 0, std::nullopt});
  }
  r.active_skills = {"rust", "testing"};
  PlanState plan{"Fix the parser", {}, 1, 1765000200, 3};
  for (int i = 0; i < 6; ++i) plan.tasks.push_back({"step " + std::to_string(i), "tests pass", i < 2, "cargo test", i < 2});
  r.plan = plan;
  r.status = record::Status{"working", "parser", "run tests", {"ticket 42"}, {{"phase", codec::JsonValue(nlohmann::json("fix"))}}};
  r.interactive = true;
  r.capabilities = {"hooks", "mcp"};
  r.context_files = {"AGENTS.md", "docs/parser.md"};
  r.guard_messages = {{"rm", "Deleting files needs approval."}};
  // Calls 0, 5, 10 and so on have no name, 10 of the 50, so both states of the optional are
  // encoded. The explicit optional type gives the two branches of the conditional a common type.
  for (int i = 0; i < 50; ++i)
    r.guard_calls.calls.emplace_back(i % 5 ? std::optional<std::string>("Bash") : std::nullopt,
                                     codec::JsonValue(nlohmann::json{{"command", "ls src/" + std::to_string(i)}}));
  r.guard_calls.servers = {"docs"};
  r.guidance_bindings = {{"g1", false, "/home/ana/.config/guide.md"}};
  r.call_sequences = {{"gate", 12}, {"authorize", 40}};
  r.goal = "Make the parser accept empty input";
  r.kept_prompt = 3;
  r.resolutions = {{"fix the parser", true, false, "plan text", std::nullopt}};
  r.prior_answers = {"Done: the parser accepts empty input."};
  r.sent_pins = {{"task", {"task", "fix the parser", {{"keep API", std::nullopt, true}}, true}}};
  r.inject.loaded = {"docs/parser.md"};
  r.inject.live = {{"docs/parser.md", {"rev1", 1200}}};
  r.idle_extracted_messages = 180;
  r.pending_usage = {{"gate", 1, 12000, 300, 40, 0.02, 900, true}};
  return r;
}

// Times each iteration and reports its mean and 99th percentile in ms.
struct Samples {
  std::vector<double> ms;
  // The return value of `f` is dropped, so a caller that must keep a result alive for the
  // optimizer passes it to DoNotOptimize inside `f`. The steady clock does not jump when the
  // system time is set.
  template <typename F>
  void time(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Call it once the loop is over: it sorts `ms` in place, and the order of the iterations is
  // lost.
  void report(benchmark::State& state, std::size_t bytes) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    state.counters["mean_ms"] = ms.empty() ? 0 : sum / static_cast<double>(ms.size());
    // With up to 100 samples this picks the largest one; with 200 it picks index 198, the second
    // largest.
    state.counters["p99_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["file_bytes"] = static_cast<double>(bytes);
  }
};

// A private folder that holds the record while one benchmark runs.
struct RecordOnDisk {
  // Members are initialized in the order they are declared, so `dir` has to stay above `path`,
  // whose initializer reads it.
  std::filesystem::path dir = make_dir();
  std::filesystem::path path = dir / "sess-0123.json";
  RecordFile record = full_record();
  // The object owns its folder. A copy would name the same folder and the first destructor would
  // remove it for both; `Store{{}, ...}` builds the member in place and makes no copy. A failed
  // removal is ignored instead of thrown.
  ~RecordOnDisk() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  static std::filesystem::path make_dir() {
    std::string name = (std::filesystem::temp_directory_path() / "wendro-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer it is given, so `name` must be writable
    // and afterwards holds the path of the folder that was made.
    if (!::mkdtemp(name.data())) std::abort();
    return name;
  }
};

// Each benchmark runs twice: disk:0 times the codec alone on bytes in memory,
// disk:1 the store's path (read the file; write a temporary file, fsync it
// and rename it over the record).
struct Store {
  RecordOnDisk disk;
  bool on_disk;
  // The text of the last save. Disk runs fill it too, so the reported file size comes from here in
  // both modes.
  std::string bytes;

  void save() {
    bytes.clear();
    // A failure aborts, so a save that did not finish is never counted as a fast one.
    if (!serialize_record_file(disk.record, bytes)) std::abort();
    if (on_disk && !session::write_session_file(disk.path, bytes)) std::abort();
  }
  RecordFile load() {
    // Starts as a failure only to have a value; both branches below replace it.
    Result<RecordFile> record = fail("unread");
    if (on_disk) {
      auto text = files::read_file(disk.path);
      if (!text) std::abort();
      record = read_record_file(*text);
    } else {
      record = read_record_file(bytes);
    }
    if (!record) std::abort();
    // `*record` is not a plain local name, so without std::move the whole record would be copied,
    // and the copy would be timed.
    return std::move(*record);
  }
};

void BM_SaveRecordFile(benchmark::State& state) {
  // The record and its folder are made before the loop and removed after the report, so neither is
  // part of a sample. A nonzero argument selects the disk.
  Store store{{}, state.range(0) != 0, {}};
  Samples samples;
  for (auto _ : state) samples.time([&] { store.save(); });
  samples.report(state, store.bytes.size());
}
BENCHMARK(BM_SaveRecordFile)->ArgName("disk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LoadRecordFile(benchmark::State& state) {
  Store store{{}, state.range(0) != 0, {}};
  store.save();
  // Compares one full round trip before timing starts, so the loop itself needs no comparison.
  if (store.load() != store.disk.record) state.SkipWithError("the record did not read back equal");
  Samples samples;
  for (auto _ : state) samples.time([&] { benchmark::DoNotOptimize(store.load()); });
  samples.report(state, store.bytes.size());
}
BENCHMARK(BM_LoadRecordFile)->ArgName("disk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RoundTripRecordFile(benchmark::State& state) {
  Store store{{}, state.range(0) != 0, {}};
  Samples samples;
  for (auto _ : state) samples.time([&] {
    // Saving first means the load reads what this same iteration wrote; one sample covers both.
    store.save();
    benchmark::DoNotOptimize(store.load());
  });
  samples.report(state, store.bytes.size());
}
BENCHMARK(BM_RoundTripRecordFile)->ArgName("disk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The partial reader memory import uses on the same file.
void BM_LoadSavedSession(benchmark::State& state) {
  // The disk is fixed to true because the reader below takes a file stream, and the save on the
  // next line creates that file.
  Store store{{}, true, {}};
  store.save();
  Samples samples;
  for (auto _ : state) samples.time([&] {
    std::ifstream in(store.disk.path, std::ios::binary);
    auto session = read_saved_session(in);
    if (!session || session->messages.size() != 200) std::abort();
    benchmark::DoNotOptimize(session);
  });
  samples.report(state, store.bytes.size());
}
BENCHMARK(BM_LoadSavedSession)->Unit(benchmark::kMillisecond);

}  // namespace
