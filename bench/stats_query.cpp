// The statistics of 30 days over a store of 1,000,000 timeline rows
// (30 days, 1,000 sessions; events, model calls and outcomes): the time of
// `wendro stats --days 30 --json` on the real binary, and of the statistics
// read alone. The store is built once in a folder under /tmp (or the folder
// given as argument) and kept for the next run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "bench/figures.hpp"
#include "wendro/activity/rows.hpp"
#include "wendro/activity/stats.hpp"
#include "wendro/activity/store.hpp"

namespace fs = std::filesystem;
using namespace wendro::activity;
using Clock = std::chrono::steady_clock;

namespace {

// Fills an activity store with generated rows if today's folder has none, then measures the same
// 30-day statistics in two ways, five times each: as a child process running the whole command,
// and as a direct call in this process. Apart from its day, a row depends only on its index, so
// each build has the same mix. The store must exist before either measurement. The medians and
// maxima are printed, and the medians also go to write_figures.
constexpr int kDays = 30;
constexpr int kSessions = 1000;
constexpr int kRows = 1'000'000;

std::string at_text(std::chrono::sys_days day, int second) {
  // The remainder keeps the time inside `day`. The last row, 999,999, has second 33,333 and so
  // gets 09:15:33.
  auto at = std::chrono::sys_seconds(day) + std::chrono::seconds(second % 86400);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.000Z", at);
}

Record record_for(int i, std::chrono::sys_days day) {
  std::string session = "s" + std::to_string(i % kSessions);
  // build_store picks the day from i % kDays, so 30 rows in a row fall on 30 different days at the
  // same second, and the next 30 come one second later.
  std::string at = at_text(day, i / kDays);
  // Of every eight rows four are events, two are calls and two are outcomes: 500,000, 250,000 and
  // 250,000 in the full store.
  switch (i % 8) {
    case 0:
    case 1:
    case 2:
    case 3: {
      EventRecord e;
      e.at = at;
      e.session = session;
      e.client = "client" + std::to_string(i % 5);
      e.model = "anthropic:claude-sonnet-4";
      static const char* events[] = {"tool.before", "tool.after", "prompt.submit", "request.before"};
      // Uses i / 8 because i % 8 already chose the kind of row. With i % 4 the call rows, where i
      // % 8 is 4 or 5, would only ever get the first two labels.
      e.event = events[(i / 8) % 4];
      e.ms = static_cast<std::uint64_t>(i % 700);
      return e;
    }
    case 4:
    case 5: {
      CallRecord c;
      c.at = at;
      c.session = session;
      static const char* labels[] = {"condense", "gate", "recall", "evaluate"};
      c.label = labels[(i / 8) % 4];
      c.input_tokens = 1200;
      c.output_tokens = 80;
      c.cost = 0.0012;
      c.ms = 900;
      return c;
    }
    default: {
      static const char* outcomes[][2] = {
          {"condense", "condensed"}, {"condense", "saved_tokens"}, {"gate", "pass"}, {"recall", "items"}};
      const auto& o = outcomes[(i / 8) % 4];
      return OutcomeRecord{at, session, o[0], o[1], 3};
    }
  }
}

// Fills the store with kRows records spread over the last kDays days.
void build_store(const fs::path& log) {
  auto conn = prepare_activity_store(log, std::nullopt);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().to_string().c_str());
    std::exit(1);
  }
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // Writes 50 transactions of 20,000 rows, since a commit for each row would make the build far
  // slower.
  for (int start = 0; start < kRows; start += 20000) {
    auto tx = Transaction::begin(*conn, false);
    for (int i = start; i < std::min(kRows, start + 20000); ++i) {
      // Day 0 is today and day 29 the oldest. A million rows do not divide evenly by 30, so ten
      // days get 33,334 rows and the others 33,333.
      auto day = today - std::chrono::days(i % kDays);
      auto record = record_for(i, day);
      auto written = write_record_rows(*conn, record, day_text(std::chrono::year_month_day(day)));
      if (!written) {
        std::fprintf(stderr, "%s\n", written.error().to_string().c_str());
        std::exit(1);
      }
    }
    (void)tx->commit();
  }
  (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

double run_stats(const fs::path& binary, const fs::path& data) {
  // The child inherits a copy of any unflushed output, and its freopen would write that copy out a
  // second time.
  std::fflush(stdout);
  // The clock covers the fork, the program's start, its work and its exit.
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("WENDRO_DATA_DIR", data.c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(126);
    ::execl(binary.c_str(), binary.c_str(), "stats", "--days", "30", "--json", static_cast<char*>(nullptr));
    // Reached only when execl fails. _Exit leaves without running the exit handlers inherited from
    // the parent, and 127 shows up in the status check below.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "stats failed with status %d\n", status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's order is kept. It needs at least one value; five values give index
// 2, and an even count gives the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Goes up two levels from this program: build/bench/x leads to build/wendro. WENDRO_BINARY takes
  // precedence when set.
  fs::path binary = fs::absolute(argv[0]).parent_path().parent_path() / "wendro";
  if (const char* env = std::getenv("WENDRO_BINARY")) binary = env;
  fs::path base = "/tmp";
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') base = argv[i];
  // The store is kept per calendar day, since its rows end today.
  fs::path data = base / ("wendro-bench-stats-" + day_text(utc_today()));
  fs::path log = data / "activity.jsonl";
  if (!fs::exists(data / "activity.sqlite")) {
    fs::create_directories(data);
    auto start = Clock::now();
    build_store(log);
    std::printf("built a store of %d rows in %.1f s\n", kRows,
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::vector<double> command, read;
  for (int i = 0; i < 5; ++i) command.push_back(run_stats(binary, data));
  for (int i = 0; i < 5; ++i) {
    // Each run opens the store anew, but before the clock starts, so only the read is timed.
    auto store = open_activity_store(log);
    auto start = Clock::now();
    auto stats = read_activity_stats(*store, 30, std::chrono::system_clock::now());
    read.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!stats) {
      std::fprintf(stderr, "%s\n", stats.error().to_string().c_str());
      return 1;
    }
  }
  std::printf("%-52s %10s %10s\n", "stats over 1,000,000 timeline rows", "median ms", "max ms");
  std::printf("%-52s %10.1f %10.1f\n", "`wendro stats --days 30 --json` (whole process)", median(command),
              *std::max_element(command.begin(), command.end()));
  std::printf("%-52s %10.1f %10.1f\n", "read_activity_stats (30 days)", median(read),
              *std::max_element(read.begin(), read.end()));
  bench::write_figures("bench_stats_query",
                       fmt::format(R"({{"command_ms":{:.3f},"read_ms":{:.3f}}})", median(command), median(read)));
  return 0;
}
