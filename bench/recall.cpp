// One recall over 10,000 stored lessons (half in the global folder, half in
// the project's), without model calls: no decision model, and not the first
// call of a turn, so no keyword rewrite. The folders are read afresh as every
// recall does, then searched, deduplicated and fitted into the pack.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/supervisor/learning/recall.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wendro;
using memory::Lesson;

constexpr int kLessons = 10000;

const char* const kWords[] = {"deploy", "release", "staging", "database", "migration", "linter", "format",
                              "branch", "review", "ticket",  "cache",   "docker",   "compose",   "python",
                              "rust",   "tests",  "flaky",  "timeout", "retry",   "logging",   "metrics"};

// A data folder holding the lessons, made once.
void make_store() {
  static const bool made = [] {
    char templ[] = "/tmp/wendro-bench-recall-XXXXXX";
    fs::path data = ::mkdtemp(templ);
    ::setenv("WENDRO_DATA_DIR", data.c_str(), 1);
    static const fs::path remove_at_exit = data;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(remove_at_exit, ec);
    });
    const fs::path global = *memory::global_lesson_dir();
    const fs::path project = *memory::project_lesson_dir("bench", "developer");
    for (int i = 0; i < kLessons; ++i) {
      const bool is_global = i % 2 == 0;
      Lesson l = memory::default_lesson();
      if (is_global) {
        l.scope = "global";
      } else {
        l.project = "bench";
        l.role = "developer";
      }
      l.created = "2025-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:" +
                  std::to_string(10 + i % 50) + ":00Z";
      l.title = std::string(kWords[i % 21]) + " " + kWords[(i / 21) % 21];
      l.content = "Lesson " + std::to_string(i) + ":";
      for (int w = 0; w < 24; ++w) l.content += " " + std::string(kWords[(i * 7 + w * 3) % 21]);
      l.tags = {kWords[(i * 5) % 21], kWords[(i * 11) % 21]};
      l.importance = 0.3 + 0.05 * (i % 10);
      std::ofstream((is_global ? global : project) / (memory::lesson_file_stem(l) + "-" + std::to_string(i) + ".md"))
          << *memory::render_lesson_file(l);
    }
    return true;
  }();
  (void)made;
}

config::LoadedConfig bench_config() {
  config::LoadedConfig config;
  config.learning.enabled = true;
  return config;
}

supervisor::learning::RecallInput bench_input() {
  supervisor::learning::RecallInput input;
  input.request = "the flaky tests time out: add a retry";
  input.role = "developer";
  input.project = "bench";
  input.first_call = false;
  return input;
}

// The first recall parses every file; later ones find them in the cache of
// parsed files.
void BM_FirstRecall(benchmark::State& state) {
  make_store();
  const config::LoadedConfig config = bench_config();
  for (auto _ : state) {
    supervisor::learning::MemoryLabelTable labels;
    auto outcome = supervisor::learning::recall_lessons(bench_input(), labels, config);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_FirstRecall)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Recall(benchmark::State& state) {
  make_store();
  const config::LoadedConfig config = bench_config();
  for (auto _ : state) {
    supervisor::learning::MemoryLabelTable labels;
    auto outcome = supervisor::learning::recall_lessons(bench_input(), labels, config);
    if (!outcome || outcome->entries.empty()) {
      state.SkipWithError("the recall found nothing");
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
}
// Single runs, so that the median and the 99th percentile are of recalls.
BENCHMARK(BM_Recall)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(100)
    ->ComputeStatistics("p50",
                        [](const std::vector<double>& v) {
                          std::vector<double> s = v;
                          std::sort(s.begin(), s.end());
                          return s[s.size() / 2];
                        })
    ->ComputeStatistics("p99",
                        [](const std::vector<double>& v) {
                          std::vector<double> s = v;
                          std::sort(s.begin(), s.end());
                          return s[std::min(s.size() - 1, s.size() * 99 / 100)];
                        })
    ->ReportAggregatesOnly(true);

}  // namespace
