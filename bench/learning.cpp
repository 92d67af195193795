// `wendro learning` over 2,000 lessons of one project: the listing read
// afresh, the storage totals with every lesson's tokens counted, the first
// page and its rendering. Once in this process (its caches warm after the
// first run) and once as the real binary, a fresh process per run, as a
// person at a prompt starts it. WENDRO_BINARY names another build to time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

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

// Empty until make_store fills it. BM_LearningCommandLine builds its work folder and the child's
// environment from it, so make_store has to run first.
fs::path data_folder;

const char* const kWords[] = {"deploy", "release", "staging", "database", "migration", "linter", "format",
                              "branch", "review",  "ticket",  "cache",    "docker",    "compose", "python",
                              "rust",   "tests",   "flaky",   "timeout",  "retry",     "logging", "metrics"};

// Both benchmarks call this. The work sits in the initializer of a function-local static, so the
// first call writes the store and later calls return at once, leaving both to time the same 2,000
// lessons.
void make_store() {
  static const bool made = [] {
    char templ[] = "/tmp/wendro-bench-learning-XXXXXX";
    // Static because the exit handler below is a lambda without captures, the only kind
    // std::atexit accepts, and it can still name a static.
    static const fs::path data = ::mkdtemp(templ);
    data_folder = data;
    ::setenv("WENDRO_DATA_DIR", data.c_str(), 1);
    // The error_code overload keeps a failed removal from throwing while the process exits.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(data, ec);
    });
    for (int i = 0; i < kLessons; ++i) {
      memory::Lesson l = memory::default_lesson();
      l.project = "bench";
      l.role = "developer";
      // Each part keeps a fixed width: months run 01 to 09, days 10 to 19, minutes 10 to 59.
      // Lesson 12 gets month 1 + 12 % 9 = 4, day 12 and minute 22, so "2025-04-12T10:22:00Z".
      l.created = "2025-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:" +
                  std::to_string(10 + i % 50) + ":00Z";
      // The pair of words repeats after 21 * 21 = 441 lessons. Lesson 25 takes words 4 and 1,
      // "migration release".
      l.title = std::string(kWords[i % 21]) + " " + kWords[(i / 21) % 21];
      l.content = "Lesson " + std::to_string(i) + ":";
      // Steps of 3 through 21 words meet just 7 of them, so the 40 words of a lesson repeat a set
      // of 7, and i picks one of three such sets.
      for (int w = 0; w < 40; ++w) l.content += " " + std::string(kWords[(i * 7 + w * 3) % 21]);
      l.tags = {kWords[(i * 5) % 21], kWords[(i * 11) % 21]};
      l.importance = 0.3 + 0.05 * (i % 10);
      // Stops the whole run, since a store with fewer lessons would give times that look valid but
      // measure less work.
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
    // Rendering is inside the timed loop, so the figure covers both gathering the data and turning
    // it into text.
    std::string text = handlers::render_view_text(commands::render_learning_output(outcome->data, "wendro learning"));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LearningList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LearningCommandLine(benchmark::State& state) {
  make_store();
  // Goes two folders up from the running benchmark: /b/bench/x leads to /b/wendro.
  static fs::path binary = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "wendro";
  if (const char* env = std::getenv("WENDRO_BINARY")) binary = env;
  const fs::path work = data_folder / "work" / "bench";
  fs::create_directories(work);
  const std::string data_env = "WENDRO_DATA_DIR=" + data_folder.string();
  const std::string home_env = "HOME=" + data_folder.string();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("wendro"), const_cast<char*>("learning"), nullptr};
    // The child gets these two variables and nothing else from the caller's environment, so it
    // works on the bench store and not on the person's own home.
    char* envp[] = {const_cast<char*>(data_env.c_str()), const_cast<char*>(home_env.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp) != 0) state.SkipWithError("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("wendro learning failed");
  }
}
// Real time matters here because the work happens in a child process, whose CPU time is not part
// of this thread's.
BENCHMARK(BM_LearningCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
