// The record writer: the capped log, and a store that cannot be opened.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "tests/support/harness.hpp"
#include "tests/support/held_temp.hpp"
#include "wendro/accounting/activity_rows.hpp"
#include "wendro/activity/store.hpp"
#include "wendro/activity/writer.hpp"

namespace wendro::activity {
namespace {

std::size_t lines(const std::filesystem::path& log) {
  std::string text = testing::read_text(log);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The single number a query over the store beside the log answers; -1 on failure.
std::int64_t count_in_store(const std::filesystem::path& log, const char* sql) {
  auto conn = open_activity_connection(log.parent_path() / "activity.sqlite");
  if (!conn) return -1;
  auto stmt = conn->prepare(sql);
  if (!stmt) return -1;
  auto row = stmt->step();
  return row && *row ? stmt->column_int(0) : -1;
}

EventRecord event_at(std::string at) {
  EventRecord e;
  e.at = std::move(at);
  e.session = "s";
  e.event = "tool.before";
  e.ms = 1;
  return e;
}

TEST(ActivityLogCap, CutsAtTheFirstLineBoundaryAfterTheMiddle) {
  testing::TempDir dir;
  auto log = dir / "activity.jsonl";
  // 8 MiB + 1 byte: lines of 99 bytes and a line feed.
  std::string old;
  while (old.size() < kActivityLogCap + 1) old += std::string(99, 'a' + static_cast<char>(old.size() / 100 % 26)) + "\n";
  old.resize(kActivityLogCap + 1);
  testing::write_text(log, old);
  ASSERT_TRUE(append_to_log(log, "new\n"));
  std::size_t cut = old.find('\n', old.size() / 2) + 1;
  // Its last line was cut short: the new line starts on a line of its own.
  EXPECT_EQ(testing::read_text(log), old.substr(cut) + "\nnew\n");

  // No line feed in the second half: the log is emptied before the line.
  testing::write_text(log, "x\n" + std::string(kActivityLogCap, 'y'));
  ASSERT_TRUE(append_to_log(log, "new\n"));
  EXPECT_EQ(testing::read_text(log), "new\n");

  // A log of exactly the cap is left alone.
  testing::write_text(log, std::string(kActivityLogCap - 1, 'z') + "\n");
  ASSERT_TRUE(append_to_log(log, "new\n"));
  EXPECT_EQ(std::filesystem::file_size(log), kActivityLogCap + 4);
}

// The kept half of a cut is written beside the log and renamed: a half that
// a killed process left there goes at the next cut once it is an hour old,
// and no other file does.
TEST(ActivityLogCap, RemovesTheHalfAKilledCutLeftBeside) {
  testing::TempDir dir;
  auto log = dir / "activity.jsonl";
  testing::write_text(log, std::string(kActivityLogCap, 'a') + "\n");
  const testing::TempFileCase cases[] = {
      {".activity.jsonl.tmpK1ll3d", false, true},
      {".activity.jsonl.tmpYoUng1", false, false, testing::kYoungTempAge},
      {".activity.jsonl.tmp-mine", false, false},
      {"activity.jsonl.tmpK1ll3d", false, false},
      {".notes.txt.tmpAbCdEf", false, false},
  };
  for (const auto& c : cases) testing::write_temp_file(dir / c.name, std::string(4096, 'a'), c.held, c.age);
  ASSERT_TRUE(append_to_log(log, "new\n"));
  EXPECT_EQ(testing::read_text(log), "new\n");
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
}

// Appends from several threads while the log is cut lose no line.
TEST(ActivityLogCap, LosesNoLineOfAConcurrentWriter) {
  testing::TempDir dir;
  auto log = dir / "activity.jsonl";
  testing::write_text(log, std::string(kActivityLogCap, 'a') + "\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(append_to_log(log, "t" + std::to_string(t) + "-" + std::to_string(i) + "\n"));
    });
  for (auto& t : threads) t.join();
  std::string text = testing::read_text(log);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 50; ++i)
      EXPECT_NE(text.find("t" + std::to_string(t) + "-" + std::to_string(i) + "\n"), std::string::npos);
}

// While it lives, no file of the process grows past `bytes`: a write that
// crosses the limit is cut there and fails (EFBIG), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// The log's lines that do not read as records.
std::vector<std::string> unreadable_lines(const std::filesystem::path& log) {
  std::vector<std::string> bad;
  std::istringstream in(testing::read_text(log));
  for (std::string line; std::getline(in, line);)
    if (!parse_record(line)) bad.push_back(line);
  return bad;
}

// A line the disk takes only in part is cut back out, and a log that was left
// ending inside a line (by a writer that could not cut it back, or was killed)
// gets the next line after a line feed of its own.
TEST(ActivityLogFullDisk, TheNextLineStartsALineOfItsOwn) {
  struct Case {
    const char* name;
    std::string before;     // the log before the append
    std::uintmax_t room;    // bytes the append may write before the disk is full
    std::string after;      // the log once "c\n" is appended with room again
  };
  const std::vector<Case> cases{
      {"cut short", "a\nb\n", 3, "a\nb\nc\n"},
      {"nothing written", "a\nb\n", 0, "a\nb\nc\n"},
      {"left inside a line", "a\nb\n{\"cut", std::numeric_limits<std::uintmax_t>::max(), "a\nb\n{\"cut\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto log = dir / "activity.jsonl";
    testing::write_text(log, c.before);
    if (c.room != std::numeric_limits<std::uintmax_t>::max()) {
      FileSizeLimit full(c.before.size() + c.room);
      EXPECT_FALSE(append_to_log(log, "{\"kind\":\"event\"}\n"));
      EXPECT_EQ(testing::read_text(log), c.before);
    }
    ASSERT_TRUE(append_to_log(log, "c\n"));
    EXPECT_EQ(testing::read_text(log), c.after);
  }
}

// A record the disk cuts short is neither in the log nor in the store; the
// records before and after it are both, each on a line that reads. The
// failure is said once however many records meet it, and again when it
// comes back after an append went in.
TEST(ActivityLogFullDisk, ARecordCutShortIsNeitherLoggedNorIndexed) {
  testing::TempDir dir;
  auto log = dir / "activity.jsonl";
  auto now = [] { return event_at(format_at(std::chrono::system_clock::now())); };
  const std::string said = "Unable to append to " + log.string() + ": " + errno_text(EFBIG) +
                           " (further appends that fail this way are not reported until an append there succeeds)\n";
  // Enough before it that the limit leaves room for the captured line.
  for (int i = 0; i < 4; ++i) write_activity_record(log, 30, now());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ::testing::internal::CaptureStderr();
    {
      FileSizeLimit full(size_of(log) + 20);
      for (int i = 0; i < 3; ++i) write_activity_record(log, 30, now());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), said);
    write_activity_record(log, 30, now());
  }
  EXPECT_EQ(lines(log), 6u);
  EXPECT_EQ(unreadable_lines(log), std::vector<std::string>{});
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(*) FROM timeline"), 6);
}

// The store's write-ahead log stays within its bound however many records
// come, so that a small disk keeps its room for the session records.
TEST(ActivityStoreOnAFullDisk, TheWriteAheadLogStaysWithinItsBound) {
  testing::TempDir dir;
  auto log = dir / "activity.jsonl";
  auto wal = dir / "activity.sqlite-wal";
  std::uintmax_t largest = 0;
  // More records than the limit holds without a checkpoint.
  for (int i = 0; i < 400; ++i) {
    write_activity_record(log, 30, event_at(format_at(std::chrono::system_clock::now())));
    largest = std::max(largest, size_of(wal));
  }
  EXPECT_LE(largest, static_cast<std::uintmax_t>(kWalSizeLimit) + 64 * 4096) << largest;
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(*) FROM timeline"), 400);
}

// A record that the disk refuses to the store is still in the log, and the
// write-ahead log is emptied, its room given back; when the store cannot take
// the write-ahead log in either, that is done before the next record.
TEST(ActivityStoreOnAFullDisk, AFailedWriteGivesTheWriteAheadLogsRoomBack) {
  for (const bool store_full_too : {false, true}) {
    SCOPED_TRACE(store_full_too ? "the store cannot grow either" : "the store can grow");
    testing::TempDir dir;
    auto log = dir / "activity.jsonl";
    auto store = dir / "activity.sqlite";
    auto wal = dir / "activity.sqlite-wal";
    write_activity_record(log, 30, event_at(format_at(std::chrono::system_clock::now())));
    const std::uintmax_t wal_before = size_of(wal);
    ASSERT_GT(wal_before, size_of(log) + 4096);
    ::testing::internal::CaptureStderr();
    {
      FileSizeLimit full(store_full_too ? std::max(size_of(store), size_of(log) + 4096) : wal_before);
      write_activity_record(log, 30, event_at(format_at(std::chrono::system_clock::now())));
      EXPECT_EQ(size_of(wal) == 0, !store_full_too) << size_of(wal);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Unable to index the activity record: ", 0), 0u) << err;
    EXPECT_EQ(lines(log), 2u);
    write_activity_record(log, 30, event_at(format_at(std::chrono::system_clock::now())));
    EXPECT_LT(size_of(wal), wal_before);
    EXPECT_EQ(count_in_store(log, "SELECT COUNT(*) FROM timeline"), 2);
  }
}

TEST(ActivityWriter, CreatesTheStoreAndIndexesTheRecord) {
  testing::TempDir dir;
  auto log = dir / "activity.jsonl";
  write_activity_record(log, 30, event_at(format_at(std::chrono::system_clock::now())));
  EXPECT_EQ(count_in_store(log, "PRAGMA user_version"), 1);
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(*) FROM timeline"), 1);
  EXPECT_EQ(lines(log), 1u);
  // A record older than the retention keeps its aggregates but no timeline row.
  write_activity_record(log, 30, event_at("2020-01-01T00:00:00.000Z"));
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(*) FROM timeline"), 1);
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(*) FROM events"), 2);
}

TEST(ActivityWriter, AFailingRecordOfABatchRollsBackAlone) {
  testing::TempDir dir;
  auto log = dir / "activity.jsonl";
  auto now = format_at(std::chrono::system_clock::now());
  auto bad = event_at(now);
  bad.ms = std::numeric_limits<std::uint64_t>::max();
  std::vector<Record> batch{event_at(now), bad, event_at(now)};
  ::testing::internal::CaptureStderr();
  write_activity_records(log, 30, batch);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unable to index the activity record: event ms exceeds the SQLite INTEGER range\n");
  EXPECT_EQ(lines(log), 3u);
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(*) FROM timeline"), 2);
}

TEST(ActivityWriter, ANewerStoreIsReportedOnceAndRecordsStillGoToTheLog) {
  testing::TempDir dir;
  auto log = dir / "activity.jsonl";
  {
    auto conn = open_activity_connection(dir / "activity.sqlite");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA user_version=2"));
  }
  ::testing::internal::CaptureStderr();
  write_activity_record(log, 30, event_at("2025-03-01T10:00:00.000Z"));
  write_activity_record(log, 30, event_at("2025-03-01T10:00:01.000Z"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Unable to open the activity store: " + (dir / "activity.sqlite").string() +
                     " has schema version 2, but this release reads version 1. Update Wendro.\n");
  EXPECT_EQ(lines(log), 2u);
}

// Another process holding the write lock while the store is created: the
// writer reports the busy store, logs the record and retries next time.
TEST(ActivityWriter, ABusyStoreIsRetriedAtTheNextRecord) {
  testing::TempDir dir;
  auto log = dir / "activity.jsonl";
  auto holder = open_activity_connection(dir / "activity.sqlite");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  ::testing::internal::CaptureStderr();
  write_activity_record(log, 30, event_at("2025-03-01T10:00:00.000Z"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("The activity store is busy, will retry: ", 0), 0u) << err;
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  write_activity_record(log, 30, event_at(format_at(std::chrono::system_clock::now())));
  auto rows = holder->prepare("SELECT COUNT(*) FROM events");
  ASSERT_TRUE(rows);
  auto row = rows->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(rows->column_int(0), 2);  // the import took the first record over from the log
}

// Hands a prompt of each session over to the process's writer.
void hand_over_prompts(const std::vector<std::string>& sessions) {
  for (const std::string& session : sessions) {
    accounting::EventRecord event;
    event.at = std::chrono::system_clock::now();
    event.session = session;
    event.event = "prompt.submit";
    event.ms = 1;
    accounting::write_activity_row(std::move(event));
  }
}

std::vector<std::string> sessions_named(const std::string& prefix, std::size_t count) {
  std::vector<std::string> sessions;
  for (std::size_t i = 0; i < count; ++i) sessions.push_back(prefix + std::to_string(i));
  return sessions;
}

// One start of a process that writes records through the hand-over (set up
// once per process, so each start is a child of its own): `body` runs after
// the set-up, then the process ends as a server does at the end of its
// input. Its standard error goes to `err`. The exit status.
int start_and_end(const std::filesystem::path& log, const std::filesystem::path& err,
                  const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
    init_activity_log(log, 30);
    body();
    flush_activity_records();
    std::exit(0);  // the end of the process, as a server's ends
  }
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int start_and_end(const std::filesystem::path& log, const std::vector<std::string>& sessions,
                  const std::filesystem::path& err) {
  return start_and_end(log, err, [&] { hand_over_prompts(sessions); });
}

// A process that ends while another holds the store's write lock, after more
// records than a journal takes before it is renewed: the records the store
// refused stay in its journal, and the next start puts them in, each once.
TEST(ActivityWriterJournal, RecordsABusyStoreRefusedAtTheEndGoInAtTheNextStart) {
  testing::TempDir dir;
  const auto log = dir / "activity.jsonl";
  const auto err = dir / "err.txt";
  // A start that makes the store.
  ASSERT_EQ(start_and_end(log, {"first"}, err), 0) << testing::read_text(err);
  ASSERT_EQ(count_in_store(log, "SELECT COUNT(*) FROM timeline"), 1);

  const auto sessions = sessions_named("s", kJournalLines + 4);
  {
    auto holder = open_activity_connection(dir / "activity.sqlite");
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    ASSERT_EQ(start_and_end(log, sessions, err), 0) << testing::read_text(err);
    ASSERT_TRUE(holder->exec("ROLLBACK"));
  }
  EXPECT_EQ(lines(log), sessions.size() + 1);
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(*) FROM timeline"), 1);
  const std::string said = testing::read_text(err);
  EXPECT_NE(said.find(fmt::format("Unable to index {} activity records now: they stay in {}", sessions.size(),
                                  (dir / "activity-pending").string())),
            std::string::npos)
      << said;

  ASSERT_EQ(start_and_end(log, {}, err), 0) << testing::read_text(err);
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(*) FROM timeline WHERE kind='event'"),
            static_cast<std::int64_t>(sessions.size()) + 1)
      << testing::read_text(err);
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(DISTINCT owner) FROM timeline"),
            static_cast<std::int64_t>(sessions.size()) + 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "activity-pending"));
}

// More records than the writer holds for a store that stays busy: they stay
// in their journal, set aside for a fresh one, and once the store is free the
// writer puts them in, each once, while the process runs, whether or not
// another record comes.
TEST(ActivityWriterJournal, RecordsPastTheBoundOfABusyStoreGoInOnceItIsFree) {
  testing::TempDir dir;
  const auto log = dir / "activity.jsonl";
  const auto err = dir / "err.txt";
  const auto pending = dir / "activity-pending";
  ASSERT_EQ(start_and_end(log, {"first"}, err), 0) << testing::read_text(err);
  const auto held = sessions_named("h", kHeldRecords + 1);
  const int status = start_and_end(log, err, [&] {
    auto holder = open_activity_connection(dir / "activity.sqlite");
    if (!holder || !holder->exec("BEGIN IMMEDIATE")) std::exit(3);
    hand_over_prompts(held);
    // The writer gave them up: a fresh journal lies beside the one set aside.
    const auto given_up = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(40));
    auto journals = [&] {
      std::error_code ec;
      return std::distance(std::filesystem::directory_iterator(pending, ec), std::filesystem::directory_iterator());
    };
    while (journals() < 2 && std::chrono::steady_clock::now() < given_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // While the store stays busy, the journal set aside is tried less and
    // less often (each try refused after the store's busy timeout is said):
    // over 45 s, at about 1, 8, 17 and 30 s, where a try a second after
    // each refusal would come seven times.
    const std::size_t said_before = testing::read_text(err).size();
    std::this_thread::sleep_for(std::chrono::seconds(45));
    const std::string said_while_busy = testing::read_text(err).substr(said_before);
    std::size_t tries = 0;
    for (std::size_t at = said_while_busy.find("The activity store is busy, will retry"); at != std::string::npos;
         at = said_while_busy.find("The activity store is busy, will retry", at + 1))
      ++tries;
    std::fprintf(stderr, "tries of the journal set aside while the store was busy: %zu\n", tries);
    if (tries < 1 || tries > 4) std::exit(10 + static_cast<int>(std::min<std::size_t>(tries, 9)));
    if (!holder->exec("ROLLBACK")) std::exit(4);
    // Freed, the store is tried again within the longest wait between tries.
    auto in_within = [&](std::int64_t rows) {
      const auto in_by = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(75));
      while (count_in_store(log, "SELECT COUNT(*) FROM timeline") < rows && std::chrono::steady_clock::now() < in_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return count_in_store(log, "SELECT COUNT(*) FROM timeline") == rows;
    };
    // With no record after them, and then beside one handed over later.
    if (!in_within(static_cast<std::int64_t>(held.size()) + 1)) std::exit(5);
    hand_over_prompts({"after"});
    if (!in_within(static_cast<std::int64_t>(held.size()) + 2)) std::exit(6);
  });
  EXPECT_EQ(status, 0) << testing::read_text(err);
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(DISTINCT owner) FROM timeline WHERE kind='event'"),
            static_cast<std::int64_t>(held.size()) + 2);
  EXPECT_EQ(count_in_store(log, "SELECT COUNT(*) FROM timeline"), static_cast<std::int64_t>(held.size()) + 2);
  EXPECT_TRUE(std::filesystem::is_empty(pending));
  const std::string said = testing::read_text(err);
  EXPECT_NE(said.find(" activity records now: they stay in " + pending.string()), std::string::npos) << said;
}

// The writer's tries of a journal set aside, on a clock of the test's: a
// store that stays busy for an hour costs a try a minute, not a try a second,
// and one freed is tried again within a minute, within seconds when it was
// busy for seconds only.
TEST(ActivityWriterJournal, AStoreThatStaysBusyCostsATryAMinute) {
  using std::chrono::seconds;
  // The tries while the store stays busy for `busy`, and how long after it is
  // freed the next one comes.
  auto while_busy = [](seconds busy) {
    AsideRetries retries;
    seconds at{0};
    int tries = 0;
    for (; at < busy; ++tries) {
      at += retries.wait();
      retries.tried(/*alone=*/true, /*refused=*/at < busy);
    }
    return std::pair{tries, at - busy};
  };
  const auto [hour_tries, after_hour] = while_busy(seconds(3600));
  EXPECT_LE(hour_tries, 3600 / 60 + 8);
  EXPECT_GE(hour_tries, 3600 / 64);
  EXPECT_LE(after_hour, seconds(64));
  const auto [brief_tries, after_brief] = while_busy(seconds(3));
  EXPECT_EQ(brief_tries, 2);  // at 1 s, then 3 s
  EXPECT_LE(after_brief, seconds(2));

  // A try that went in, or came with a batch, starts again at a second.
  for (const bool alone : {true, false}) {
    AsideRetries retries;
    for (int i = 0; i < 10; ++i) retries.tried(true, true);
    EXPECT_EQ(retries.wait(), seconds(64));
    retries.tried(alone, !alone);
    EXPECT_EQ(retries.wait(), seconds(1)) << alone;
  }
}

}  // namespace
}  // namespace wendro::activity
