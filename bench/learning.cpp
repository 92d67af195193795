// `wendro learning` over 2,000 lessons of one project: the listing read
// afresh, the storage totals with every lesson's tokens counted, the first
// page and its rendering, as the command runs it at a prompt.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "wendro/commands/learning.hpp"
#include "wendro/handlers/command_views.hpp"
#include "wendro/memory/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wendro;

constexpr int kLessons = 2000;

const char* const kWords[] = {"deploy", "release", "staging", "database", "migration", "linter", "format",
                              "branch", "review",  "ticket",  "cache",    "docker",    "compose", "python",
                              "rust",   "tests",   "flaky",   "timeout",  "retry",     "logging", "metrics"};

void make_store() {
  static const bool made = [] {
    char templ[] = "/tmp/wendro-bench-learning-XXXXXX";
    static const fs::path data = ::mkdtemp(templ);
    ::setenv("WENDRO_DATA_DIR", data.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(data, ec);
    });
    for (int i = 0; i < kLessons; ++i) {
      memory::Lesson l = memory::default_lesson();
      l.project = "bench";
      l.role = "developer";
      l.created = "2025-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:" +
                  std::to_string(10 + i % 50) + ":00Z";
      l.title = std::string(kWords[i % 21]) + " " + kWords[(i / 21) % 21];
      l.content = "Lesson " + std::to_string(i) + ":";
      for (int w = 0; w < 40; ++w) l.content += " " + std::string(kWords[(i * 7 + w * 3) % 21]);
      l.tags = {kWords[(i * 5) % 21], kWords[(i * 11) % 21]};
      l.importance = 0.3 + 0.05 * (i % 10);
      if (!memory::store_lesson(l)) std::abort();
    }
    return true;
  }();
  (void)made;
}

void BM_LearningList(benchmark::State& state) {
  make_store();
  for (auto _ : state) {
    auto outcome = commands::run_learning_command("wendro learning", "developer", "bench", {});
    if (!outcome) state.SkipWithError(outcome.error().to_string().c_str());
    std::string text = handlers::render_view_text(commands::render_learning_output(outcome->data, "wendro learning"));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LearningList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
