// What the activity record of one hook event costs the hook thread: building
// the record (with the answer's member names) and handing it to the writer,
// first with no activity log set up (the record is dropped at once), then
// with the log and its writer thread running on a folder under /tmp, which
// goes at the end.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "wendro/accounting/activity_rows.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/hooks/answer.hpp"

namespace {

void hand_over_one_event() {
  wendro::accounting::EventRecord record;
  record.at = std::chrono::system_clock::now();
  record.session = "3f1c2a7e-bench-session";
  record.client = "bench";
  record.client_version = "1.0.0";
  record.event = "tool.before";
  record.project = "bench";
  record.model = "anthropic:claude-sonnet-4";
  record.tools = {"bash"};
  record.effects = wendro::hooks::answer_member_names(R"({"notice":["x"],"usage":[]})");
  record.ms = 3;
  wendro::accounting::write_activity_row(std::move(record));
}

void BM_EventRecordWithoutLog(benchmark::State& state) {
  for (auto _ : state) hand_over_one_event();
}
BENCHMARK(BM_EventRecordWithoutLog)->Iterations(20000);

// The benchmark's data folder, removed when the process ends (after the
// writer's own work at exit, which was set up after it).
struct BenchFolder {
  std::filesystem::path path;
  BenchFolder() {
    std::string pattern = "/tmp/wendro-bench-handover-XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void BM_EventRecordHandedToTheWriter(benchmark::State& state) {
  static const BenchFolder folder;
  wendro::activity::init_activity_log(folder.path / "activity.jsonl", 30);
  wendro::activity::flush_activity_records();
  // Each event's own cost too, for its median and its 99th percentile.
  std::vector<double> each;
  each.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    hand_over_one_event();
    each.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  wendro::activity::flush_activity_records();
  std::sort(each.begin(), each.end());
  state.counters["p50_us"] = each[each.size() / 2];
  state.counters["p99_us"] = each[each.size() * 99 / 100];
}
// A fixed count, so that the writer's backlog stays that of a busy hook server.
BENCHMARK(BM_EventRecordHandedToTheWriter)->Iterations(20000);

}  // namespace
