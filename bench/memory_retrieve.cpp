// Searching a lesson folder of 10,000 lessons by keywords (no embedding
// model): the folder read afresh as every search does, then the ranking.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/retrieval.hpp"
#include "wendro/memory/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wendro::memory;

constexpr int kLessons = 10000;

const char* const kWords[] = {"deploy", "release", "staging", "database", "migration", "linter", "format",
                              "branch", "review", "ticket",  "cache",   "docker",   "compose",   "python",
                              "rust",   "tests",  "flaky",  "timeout", "retry",   "logging",   "metrics"};

// A data folder with one project folder of kLessons lesson files, made once.
const fs::path& lesson_folder() {
  // The folder is built by whichever benchmark asks first, and the others reuse it. Each caller
  // asks before its timing loop, so writing the files is never timed.
  static const fs::path folder = [] {
    char templ[] = "/tmp/wendro-bench-memory-XXXXXX";
    fs::path data = ::mkdtemp(templ);
    ::setenv("WENDRO_DATA_DIR", data.c_str(), 1);
    static const fs::path remove_at_exit = data;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(remove_at_exit, ec);
    });
    // Asked for after WENDRO_DATA_DIR is set, so that the lessons land under the temporary folder.
    fs::path dir = *project_lesson_dir("bench", "developer");
    for (int i = 0; i < kLessons; ++i) {
      Lesson l = default_lesson();
      l.project = "bench";
      l.role = "developer";
      // Single digits are padded by the text around them. Lesson 25 gets month 1 + 25 % 9 = 8 and
      // day 15, so "2025-08-15T10:00:00Z".
      l.created = "2025-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:00:00Z";
      // There are 441 different titles, so across 10,000 lessons each one comes up 22 or 23 times
      // and the ranking meets many near equals.
      l.title = std::string(kWords[i % 21]) + " " + kWords[(i / 21) % 21];
      l.content = "Lesson " + std::to_string(i) + ":";
      for (int w = 0; w < 24; ++w) l.content += " " + std::string(kWords[(i * 7 + w * 3) % 21]);
      // Lesson 3 gets words 15 and 33 % 21 = 12, "tests" and "compose". When i is a multiple of 7
      // both indexes agree, so that lesson carries one word twice.
      l.tags = {kWords[(i * 5) % 21], kWords[(i * 11) % 21]};
      // Runs from 0.3 to 0.75 in ten steps.
      l.importance = 0.3 + 0.05 * (i % 10);
      // Writes the rendered file straight into the folder rather than going through store_lesson.
      std::ofstream(dir / (lesson_file_stem(l) + ".md")) << *render_lesson_file(l);
    }
    return dir;
  }();
  return folder;
}

// The first search parses every file; later ones find them in the cache of
// parsed files and only check each file's size and modification time.
void BM_FirstSearch(benchmark::State& state) {
  const fs::path& folder = lesson_folder();
  for (auto _ : state) {
    auto found = poll_search_lessons(folder, "flaky tests. retry timeout", {"flaky tests", "retry timeout"}, 4);
    benchmark::DoNotOptimize(found);
  }
}
// One iteration, because a second would already find the parsed files in the cache. Benchmarks run
// in the order they are registered, so this one has to stay above the others that read the folder.
BENCHMARK(BM_FirstSearch)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SearchFolder(benchmark::State& state) {
  const fs::path& folder = lesson_folder();
  const std::vector<std::string> terms{"flaky tests", "retry timeout"};
  for (auto _ : state) {
    auto found = poll_search_lessons(folder, "flaky tests. retry timeout", terms, 4);
    if (!found) {
      state.SkipWithError(found.error().outermost().c_str());
      break;
    }
    // With 10,000 lessons built from these same words, a search for four should fill all four
    // places; fewer would mean that the timed work is not the intended search.
    if (found->size() != 4) state.SkipWithError("fewer than four lessons found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchFolder)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_RankLoadedLessons(benchmark::State& state) {
  // Loaded once, outside the loop, so reading the folder is left out of the ranking time.
  auto lessons = *load_lesson_folder(lesson_folder());
  // Two lessons with the same file stem would share one file and leave fewer than 10,000, which
  // this count would reveal.
  if (lessons.size() != kLessons) state.SkipWithError("the folder does not hold every lesson");
  const std::vector<std::string> terms{"flaky tests", "retry timeout"};
  for (auto _ : state) {
    auto found = retrieve_lessons({lessons, lesson_folder(), "flaky tests. retry timeout", terms, {}, 4, {}});
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RankLoadedLessons)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
