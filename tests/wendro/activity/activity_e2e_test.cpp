// Hook events served over standard input and output leave their activity
// records in the log and the store.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <sstream>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/stdio_server.hpp"
#include "tests/support/store_text.hpp"
#include "tests/wendro/activity/e2e_support.hpp"
#include "wendro/activity/store.hpp"
#include "wendro/core/files.hpp"

namespace wendro {
namespace {

using testing::hook_input;
using testing::Sandbox;


// Another process's connection to the store, closed on every path of a test.
// Like the server's own connections it waits for a lock held elsewhere, so a
// lock taken back does not depend on which process asks first.
class StoreConnection {
 public:
  explicit StoreConnection(const std::filesystem::path& store) {
    if (sqlite3_open(store.c_str(), &db_) == SQLITE_OK)
      sqlite3_busy_timeout(db_, static_cast<int>(testing::scaled(std::chrono::milliseconds(5000)).count()));
  }
  ~StoreConnection() { sqlite3_close(db_); }
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  // "ok", or what SQLite says of the failure.
  std::string exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    std::string said = rc == SQLITE_OK ? "ok" : std::string(sqlite3_errstr(rc)) + ": " + (message ? message : "");
    sqlite3_free(message);
    return said;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::string> log_lines(const Sandbox& sandbox) {
  std::vector<std::string> out;
  std::istringstream in(testing::read_text(sandbox.data() / "activity.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ActivityE2e, HookEventsAppendTheirRecords) {
  Sandbox sandbox;
  auto run = sandbox.run({"serve", "--stdio"}, hook_input({"s1", "authorizer-agent-7"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::without_missing_key_line(run.err), "");
  auto lines = log_lines(sandbox);
  ASSERT_EQ(lines.size(), 2u);
  std::set<std::string> sessions;
  for (const auto& text : lines) {
    EXPECT_EQ(text.rfind(R"({"kind":"event","at":")", 0), 0u) << text;
    auto line = nlohmann::json::parse(text);
    sessions.insert(line["session"]);
    EXPECT_EQ(line["client"], "p");
    EXPECT_EQ(line["event"], "prompt.submit");
    std::string at = line["at"];
    EXPECT_EQ(at.size(), 24u) << at;
    EXPECT_EQ(at.back(), 'Z');
  }
  EXPECT_EQ(sessions, (std::set<std::string>{"s1", "authorizer-agent-7"}));
  auto mode = std::filesystem::status(sandbox.data() / "activity.jsonl").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(std::filesystem::exists(sandbox.data() / "activity.sqlite"));

  // `connect` writes to the same log.
  auto again = sandbox.run({"connect"}, hook_input({"s2"}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(log_lines(sandbox).size(), 3u);
}

// A store of a newer release is reported once at start; events still go to the log.
TEST(ActivityE2e, ANewerStoreLeavesTheRecordsInTheLog) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.data());
  auto store = sandbox.data() / "activity.sqlite";
  ASSERT_TRUE(testing::write_store_version(store, 3));
  auto run = sandbox.run({"serve", "--stdio"}, hook_input({"s1", "s2"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::without_missing_key_line(run.err), "Unable to open the activity store: " + store.string() +
                         " has schema version 3, but this release reads version 1. Update Wendro.\n");
  EXPECT_EQ(log_lines(sandbox).size(), 2u);
}

TEST(ActivityE2e, AnOverlongLogIsCutBeforeTheNextEvent) {
  Sandbox sandbox;
  std::string old;
  for (int i = 0; old.size() < 8388609; ++i) old += "{\"n\":" + std::to_string(i) + "}\n";
  old.resize(8388609);
  testing::write_text(sandbox.data() / "activity.jsonl", old);
  auto run = sandbox.run({"serve", "--stdio"}, hook_input({"s1"}));
  ASSERT_EQ(run.status, 0) << run.err;
  std::string now = testing::read_text(sandbox.data() / "activity.jsonl");
  std::size_t cut = old.find('\n', 4194304) + 1;
  ASSERT_GT(now.size(), old.size() - cut);
  EXPECT_EQ(now.substr(0, old.size() - cut), old.substr(cut));
  // The old last line was cut short: a line feed ends it before the event's line.
  std::string last = now.substr(old.size() - cut);
  EXPECT_EQ(last.rfind("\n" R"({"kind":"event",)", 0), 0u) << last;
  last.erase(0, 1);
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1);
}

// A server whose standard input stays open until the test closes it.
struct OpenServer {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  OpenServer(const Sandbox& sandbox, const std::filesystem::path& err_file,
             const std::vector<std::string>& argv = {testing::wendro_binary().string(), "serve", "--stdio"}) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : sandbox.options().env) env_text.push_back(k + "=" + v);
    env_text.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin"));
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid = testing::spawn_child(argv, env_text, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }
  // Writes the lines and reads one answer line per request.
  void exchange(const std::string& lines) {
    ASSERT_EQ(::write(in, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    std::size_t expected = static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    std::size_t seen = 0;
    char c;
    while (seen < expected && ::read(out, &c, 1) == 1)
      if (c == '\n') ++seen;
  }
  int finish() {
    ::close(in);
    const int status = testing::wait_child(pid);
    ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::int64_t events_in_store(const std::filesystem::path& store) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open(store.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT coalesce(sum(n),0) FROM events", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

// While another process holds the store's creation transaction, each record
// is appended to the log before its answer and left to the store's creation,
// which imports the log; once the store is free it is created, with every
// record once.
TEST(ActivityE2e, RecordsWaitWhileAnotherProcessCreatesTheStore) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.data());
  auto store = sandbox.data() / "activity.sqlite";
  StoreConnection holder(store);
  ASSERT_EQ(holder.exec("PRAGMA journal_mode=WAL"), "ok");
  ASSERT_EQ(holder.exec("BEGIN IMMEDIATE"), "ok");

  OpenServer server(sandbox, sandbox.root / "err.txt");
  ASSERT_GT(server.pid, 0);
  server.exchange(hook_input({"s1", "s2", "s3"}));
  // Past two busy timeouts of the writer's attempts to create the store.
  EXPECT_EQ(log_lines(sandbox).size(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(11500));
  ASSERT_EQ(holder.exec("ROLLBACK"), "ok");

  // The store is created once it is free, with the records of the log.
  for (int i = 0; i < 150 && events_in_store(store) != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.finish(), 0);
  EXPECT_EQ(log_lines(sandbox).size(), 3u);
  EXPECT_EQ(events_in_store(store), 3);
  std::string err = testing::read_text(sandbox.root / "err.txt");
  EXPECT_NE(err.find("The activity store is busy, will retry: "), std::string::npos) << err;
}

// The events each session has in the store (-1 for a store that does not read).
std::map<std::string, std::int64_t> events_by_session(const std::filesystem::path& store) {
  std::map<std::string, std::int64_t> counts;
  sqlite3* db = nullptr;
  if (sqlite3_open(store.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT owner, sum(n) FROM events GROUP BY owner", -1, &stmt, nullptr) == SQLITE_OK)
      while (sqlite3_step(stmt) == SQLITE_ROW)
        counts[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] = sqlite3_column_int64(stmt, 1);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return counts;
}

std::set<std::string> logged_sessions(const Sandbox& sandbox) {
  std::set<std::string> sessions;
  for (const std::string& line : log_lines(sandbox)) sessions.insert(nlohmann::json::parse(line)["session"].get<std::string>());
  return sessions;
}

// `kill -9` while events stream in: every event that was answered has its
// line in the log, and the next start indexes what the killed writer had not,
// each event once.
TEST(ActivityE2e, AKillLosesNoAnsweredEvent) {
  std::signal(SIGPIPE, SIG_IGN);  // the feed may outlive the server
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"first"})).status, 0);
  std::vector<std::string> sessions;
  for (int i = 0; i < 400; ++i) sessions.push_back("k" + std::to_string(i));
  testing::StdioServer server(sandbox.options(), sandbox.root / "err.txt");
  const std::string input = hook_input(sessions);
  std::thread feed([&] { (void)::write(server.in(), input.data(), input.size()); });
  std::set<std::string> answered;
  std::string out;
  char chunk[4096];
  auto take_answers = [&] {
    for (std::size_t feed_at = out.find('\n'); feed_at != std::string::npos; feed_at = out.find('\n')) {
      auto answer = nlohmann::json::parse(out.substr(0, feed_at), nullptr, false);
      out.erase(0, feed_at + 1);
      if (answer.is_object() && answer.contains("result") && answer["id"].get<int>() >= 2)
        answered.insert(sessions[answer["id"].get<int>() - 2]);
    }
  };
  while (answered.size() < 150) {
    const ssize_t n = ::read(server.out(), chunk, sizeof chunk);
    ASSERT_GT(n, 0) << testing::read_text(sandbox.root / "err.txt");
    out.append(chunk, static_cast<std::size_t>(n));
    take_answers();
  }
  ::kill(server.pid(), SIGKILL);
  for (ssize_t n; (n = ::read(server.out(), chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  take_answers();
  feed.join();
  EXPECT_EQ(server.wait(), 128 + SIGKILL);

  const std::set<std::string> logged = logged_sessions(sandbox);
  for (const std::string& session : answered) EXPECT_TRUE(logged.contains(session)) << session;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({})).status, 0);
  const auto counts = events_by_session(sandbox.data() / "activity.sqlite");
  for (const std::string& session : logged) EXPECT_EQ(counts.contains(session) ? counts.at(session) : 0, 1) << session;
  EXPECT_EQ(counts.size(), logged.size());
}


// What processes left in their journals: the lines a writer had not counted
// are indexed at the next start, the last one too, whether the log still
// holds it or not (a journal line reached the log unless the log's lock file
// says its append was under way); a journal written for another store (whose
// replacement imported the log) is dropped, and so is a count whose journal
// is gone.
TEST(ActivityE2e, TheNextStartIndexesWhatAJournalHolds) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"a"})).status, 0);
  const auto store = sandbox.data() / "activity.sqlite";
  const std::string name = testing::text_in_store(store, "SELECT value FROM metadata WHERE key='store'");
  ASSERT_FALSE(name.empty());
  const std::string line = log_lines(sandbox).at(0);
  auto as_session = [&](const std::string& session) {
    std::string text = line;
    const std::string from = R"("session":"a")";
    text.replace(text.find(from), from.size(), R"("session":")" + session + "\"");
    return text + "\n";
  };
  auto header = [](const std::string& store_name) { return R"({"store":")" + store_name + "\"}\n"; };
  const auto pending = sandbox.data() / "activity-pending";
  testing::write_text(pending / "1-dead.jsonl", header(name) + as_session("x1") + as_session("x2") + as_session("x3"));
  testing::write_text(pending / "2-old.jsonl", header("older") + as_session("x4"));
  testing::write_text(pending / "4-uncounted.jsonl", header(name) + as_session("x5"));
  {
    std::ofstream log(sandbox.data() / "activity.jsonl", std::ios::app);
    log << as_session("x1") << as_session("x2") << as_session("x4") << as_session("x5");
  }
  ASSERT_EQ(StoreConnection(store).exec(
                "INSERT INTO metadata VALUES ('journal:1-dead.jsonl','1'),('journal:3-gone.jsonl','0')"),
            "ok");

  auto run = sandbox.run({"serve", "--stdio"}, hook_input({}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::without_missing_key_line(run.err), "");
  EXPECT_EQ(events_by_session(store),
            (std::map<std::string, std::int64_t>{{"a", 1}, {"x2", 1}, {"x3", 1}, {"x5", 1}}));
  EXPECT_TRUE(std::filesystem::is_empty(pending));
  EXPECT_EQ(testing::text_in_store(store, "SELECT count(*) FROM metadata WHERE key LIKE 'journal:%'"), "0");
}

// A server killed while its writer waits for a busy store leaves its
// answered events in its journal; before the next start another process's
// cap cuts the log past all of them (the log is replaced by later lines):
// the next start indexes every one, and has nothing to say.
TEST(ActivityE2e, JournalLinesTheLogWasCutPastAreIndexedAtTheNextStart) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"a"})).status, 0);
  const auto store = sandbox.data() / "activity.sqlite";
  const std::string later = log_lines(sandbox).at(0);
  StoreConnection other(store);
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "ok");
  std::vector<std::string> sessions;
  for (int i = 0; i < 400; ++i) sessions.push_back("k" + std::to_string(i));
  OpenServer server(sandbox, sandbox.root / "err.txt");
  ASSERT_GT(server.pid, 0);
  server.exchange(hook_input(sessions));
  ::kill(server.pid, SIGKILL);
  EXPECT_EQ(server.finish(), -1);
  ASSERT_EQ(other.exec("ROLLBACK"), "ok");
  EXPECT_EQ(log_lines(sandbox).size(), 401u);

  std::string cut;
  while (cut.size() < 5 * 1024 * 1024) cut += later + "\n";
  testing::write_text(sandbox.data() / "activity.jsonl", cut);
  auto run = sandbox.run({"serve", "--stdio"}, hook_input({}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::without_missing_key_line(run.err), "");
  auto counts = events_by_session(store);
  std::size_t indexed = 0;
  for (const std::string& session : sessions) indexed += counts[session] == 1 ? 1 : 0;
  EXPECT_EQ(indexed, sessions.size());
  EXPECT_EQ(counts.size(), sessions.size() + 1);
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.data() / "activity-pending"));
}

// The record lines of `prompt.submit` events of the given sessions, made from
// a line the log holds.
std::string as_sessions(const std::string& line, const std::vector<std::string>& sessions) {
  std::string lines;
  for (const std::string& session : sessions) {
    std::string text = line;
    const std::string from = R"("session":")" + nlohmann::json::parse(line)["session"].get<std::string>() + "\"";
    text.replace(text.find(from), from.size(), R"("session":")" + session + "\"");
    lines += text + "\n";
  }
  return lines;
}

// A note in the log's lock file that its numbers make unbelievable (an
// offset before a file's start or past its end, a length longer than a line
// may be or than the journal holds) is cleared without a verdict and named
// once: nothing it says is allocated or read at, and the journal it names
// keeps its lines, which the next start indexes.
TEST(ActivityE2e, AnUnbelievableNoteIsClearedWithoutAVerdict) {
  struct Files {
    std::int64_t log = 0;       // the log's size
    std::int64_t journal = 0;   // the journal's size
    std::int64_t last = 0;      // the length of the journal's last line
  };
  struct Case {
    const char* name;
    bool long_last_line;  // the journal ends with a line longer than a line may be
    // The offset in the log, the length (of a note of one append), the offset in the journal.
    std::function<std::string(const Files&)> numbers;
  };
  const std::int64_t limit = 32 * 1024 * 1024;
  const Case cases[] = {
      {"an offset before the log's start", false,
       [](const Files& f) { return fmt::format("-{} {} {}", f.last, f.last, f.journal - f.last); }},
      {"an offset past the log's end", false,
       [](const Files& f) { return fmt::format("{} {} {}", f.log + 1000, f.last, f.journal - f.last); }},
      {"a length of a terabyte", false,
       [](const Files& f) {
         return fmt::format("{} {} {}", f.log - f.last, 1000000000000LL, f.journal - 1000000000000LL);
       }},
      {"a length of a gibibyte", false,
       [](const Files& f) { return fmt::format("{} {} {}", f.log - f.last, 1LL << 30, f.journal - (1LL << 30)); }},
      {"a length past the journal's end", false,
       [](const Files& f) { return fmt::format("{} {} {}", f.log - f.last, f.last + 100, f.journal - f.last); }},
      {"a length past a line's limit", true,
       [](const Files& f) { return fmt::format("{} {} {}", f.log, f.last, f.journal - f.last); }},
      // A note of a run of appends, without a length.
      {"a run that begins past the journal's end", false,
       [](const Files& f) { return fmt::format("{} {}", f.log, f.journal + 10); }},
      {"a run whose lines lie past the log's end", false,
       [](const Files& f) { return fmt::format("{} {}", f.log, f.journal - 2 * f.last); }},
      {"a run whose last line is longer than a line may be", true,
       [](const Files& f) { return fmt::format("{} {}", f.log, f.journal - f.last); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"a"})).status, 0);
    const auto store = sandbox.data() / "activity.sqlite";
    const auto log = sandbox.data() / "activity.jsonl";
    const std::string name = testing::text_in_store(store, "SELECT value FROM metadata WHERE key='store'");
    ASSERT_FALSE(name.empty());
    // A process that ended with two records in its journal, both in the log.
    const std::string lines = as_sessions(log_lines(sandbox).at(0), {"x1", "x2"});
    const auto journal = sandbox.data() / "activity-pending" / "9-ended.jsonl";
    std::string journaled = R"({"store":")" + name + "\"}\n" + lines;
    Files files;
    files.last = static_cast<std::int64_t>(lines.size() - (lines.rfind('\n', lines.size() - 2) + 1));
    if (c.long_last_line) {
      files.last = limit + 1;
      journaled += std::string(static_cast<std::size_t>(limit), 'x') + "\n";
    }
    testing::write_text(journal, journaled);
    {
      std::ofstream out(log, std::ios::app);
      out << lines;
    }
    files.log = static_cast<std::int64_t>(std::filesystem::file_size(log));
    files.journal = static_cast<std::int64_t>(journaled.size());
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    const std::string note = fmt::format("P {} {} {} 9-ended.jsonl\n", st.st_dev, st.st_ino, c.numbers(files));
    testing::write_text(sandbox.data() / "activity.jsonl.lock", note);

    auto run = sandbox.run({"serve", "--stdio"}, hook_input({"b"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(R"("id":2,"result")"), std::string::npos) << run.out;
    EXPECT_EQ(testing::without_missing_key_line(run.err), "Unable to tell whether an append reached " + log.string() +
                           ": an unreadable note in activity.jsonl.lock was cleared\n");
    EXPECT_EQ(events_by_session(store),
              (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 1}, {"x1", 1}, {"x2", 1}}));
    EXPECT_NE(testing::read_text(sandbox.data() / "activity.jsonl.lock").rfind(note, 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
}

// A journal that is not a regular file (a symbolic link to a journal, a
// folder, a named pipe) is left as it is and named once by the next start,
// whose events are answered and indexed.
TEST(ActivityE2e, AJournalThatIsNoRegularFileIsNamedOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& journal, const std::string& text)> place;
    const char* reason;
  };
  const Case cases[] = {
      {"a symbolic link",
       [](const auto& journal, const std::string& text) {
         testing::write_text(journal.parent_path().parent_path() / "elsewhere.jsonl", text);
         std::filesystem::create_symlink(journal.parent_path().parent_path() / "elsewhere.jsonl", journal);
       },
       "not a regular file"},
      {"a folder", [](const auto& journal, const std::string&) { std::filesystem::create_directory(journal); },
       "Is a directory"},
      {"a named pipe", [](const auto& journal, const std::string&) { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"a"})).status, 0);
    const auto store = sandbox.data() / "activity.sqlite";
    const std::string name = testing::text_in_store(store, "SELECT value FROM metadata WHERE key='store'");
    ASSERT_FALSE(name.empty());
    const auto journal = sandbox.data() / "activity-pending" / "9-ended.jsonl";
    c.place(journal, R"({"store":")" + name + "\"}\n" + as_sessions(log_lines(sandbox).at(0), {"x1"}));
    auto run = sandbox.run({"serve", "--stdio"}, hook_input({"b", "c"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(R"("id":3,"result")"), std::string::npos) << run.out;
    EXPECT_EQ(testing::without_missing_key_line(run.err), "Unable to index the activity journal " + journal.string() +
                                                              ", left as it is: " + c.reason + "\n");
    EXPECT_EQ(events_by_session(store), (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 1}, {"c", 1}}));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(journal)));
  }
}

// A lock file that cannot be taken (a symbolic link, a folder) is named in
// the failure of the appends, as the file at fault, said once for all of
// them; the events are answered.
TEST(ActivityE2e, AnUnusableLockFileIsNamedInTheAppendFailure) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& lock)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"a symbolic link", [](const auto& lock) { std::filesystem::create_symlink(lock.parent_path() / "elsewhere", lock); },
       "Too many levels of symbolic links (os error 40)"},
      {"a folder", [](const auto& lock) { std::filesystem::create_directory(lock); }, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"a"})).status, 0);
    const auto log = sandbox.data() / "activity.jsonl";
    const auto lock = sandbox.data() / "activity.jsonl.lock";
    std::filesystem::remove(lock);
    c.spoil(lock);
    auto run = sandbox.run({"serve", "--stdio"}, hook_input({"b", "c"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(R"("id":3,"result")"), std::string::npos) << run.out;
    const std::string failure =
        "Unable to append to " + log.string() + ": cannot take the lock file " + lock.string() + ": " + c.reason +
        " (further appends that fail this way are not reported until an append there succeeds)\n";
    EXPECT_EQ(testing::without_missing_key_line(run.err), failure);
    EXPECT_EQ(log_lines(sandbox).size(), 1u);
  }
}

// A server killed inside the append of a record to the log: a record that
// never reached the log is left out of the store and named by the next
// start; the ones that did are indexed, also when the kill came before its
// writer had the append done. Strace stops the server at a system call: of
// its first append, or of the third, which a limit on the size of its files
// let in only part way, the first two still in its journal (the store is
// busy), as the server is about to cut it back.
TEST(ActivityE2e, AKillInsideTheAppendIndexesWhatReachedTheLogAndNamesTheRest) {
  const auto strace = testing::program_on_path("strace");
  bool traced = false;
  if (strace) {
    // Some containers refuse to let a process be traced.
    process::Command probe;
    probe.argv = {strace->string(), "-qq", "-o", "/dev/null", "/bin/true"};
    probe.stdin_null = true;
    auto run = testing::run_command(probe);
    traced = run && run->success();
  }
  struct Case {
    const char* name;
    const char* file;     // the file whose system call strace stops
    const char* inject;   // strace's rule
    std::vector<std::string> sessions;
    std::size_t logged;   // the lines of the killed server in the log, whole
    const char* named;    // the session of the record named; none when all reached the log
  };
  const Case cases[] = {
      {"before the write to the log", "activity.jsonl", "write:signal=SIGKILL", {"x1"}, 0, "x1"},
      {"after the write, before the lock file is let go", "activity.jsonl.lock", "close:signal=SIGKILL", {"x1"}, 1,
       nullptr},
      {"part way through the third write", "activity.jsonl", "ftruncate:signal=SIGKILL", {"x1", "x2", "x3"}, 2, "x3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!traced) GTEST_SKIP() << "strace cannot trace here";
    Sandbox sandbox;
    ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"a"})).status, 0);
    const auto data = std::filesystem::canonical(sandbox.data());
    const auto store = sandbox.data() / "activity.sqlite";
    const auto log = sandbox.data() / "activity.jsonl";
    const bool limited = c.sessions.size() > 1;
    std::optional<StoreConnection> other;
    if (limited) {
      // Older lines make the log the largest file the server writes.
      std::ofstream out(log, std::ios::app);
      for (int i = 0; i < 1000; ++i)
        out << R"({"kind":"event","at":"2025-01-01T00:00:00.000Z","session":"old","event":"prompt.submit","ms":1,"effects":[]})" "\n";
      other.emplace(store);
      ASSERT_EQ(other->exec("BEGIN IMMEDIATE"), "ok");
    }
    const std::string syscall = std::string(c.inject).substr(0, std::string(c.inject).find(':'));
    OpenServer server(sandbox, sandbox.root / "err.txt",
                      {strace->string(), "-f", "-qq", "-o", "/dev/null", "-P", (data / c.file).string(), "-e",
                       "trace=" + syscall, "-e", std::string("inject=") + c.inject, testing::wendro_binary().string(),
                       "serve", "--stdio"});
    ASSERT_GT(server.pid, 0);
    const std::string input = hook_input(c.sessions);
    std::size_t sent = 0;
    if (limited) {
      sent = input.rfind('\n', input.size() - 2) + 1;
      server.exchange(input.substr(0, sent));
      // The server is strace's child.
      const std::string pid = std::to_string(server.pid);
      std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
      pid_t served = -1;
      ASSERT_TRUE(children >> served);
      rlimit limit{};
      ASSERT_EQ(::prlimit(served, RLIMIT_FSIZE, nullptr, &limit), 0);
      limit.rlim_cur = std::filesystem::file_size(log) + 20;
      ASSERT_EQ(::prlimit(served, RLIMIT_FSIZE, &limit, nullptr), 0);
    }
    ASSERT_EQ(::write(server.in, input.data() + sent, input.size() - sent), static_cast<ssize_t>(input.size() - sent));
    ::close(server.in);
    const int status = testing::wait_child(server.pid);
    server.pid = -1;
    ::close(server.out);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << status << " " << testing::read_text(sandbox.root / "err.txt");
    if (other) ASSERT_EQ(other->exec("ROLLBACK"), "ok");
    std::size_t logged = 0;
    for (const std::string& line : log_lines(sandbox))
      for (const std::string& session : c.sessions)
        if (line.find(R"("session":")" + session + "\"") != std::string::npos && line.back() == '}') ++logged;
    EXPECT_EQ(logged, c.logged);

    auto run = sandbox.run({"serve", "--stdio"}, hook_input({}));
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::int64_t> indexed{{"a", 1}};
    for (const std::string& session : c.sessions)
      if (!c.named || session != c.named) indexed[session] = 1;
    EXPECT_EQ(events_by_session(store), indexed);
    const std::string err = testing::without_missing_key_line(run.err);
    if (!c.named) {
      EXPECT_EQ(err, "");
    } else {
      const std::string named = "Unable to index an activity record that never reached " + log.string() +
                                ": {\"kind\":\"event\",";
      EXPECT_EQ(err.rfind(named, 0), 0u) << run.err;
      EXPECT_NE(err.find(R"("session":")" + std::string(c.named) + "\""), std::string::npos) << run.err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << run.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.data() / "activity-pending"));
  }
}

// Whether a process waits for a lock on the file or folder at `path`.
bool lock_waited_for(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// A journal another process is making (created, not yet locked, its store's
// name not yet written) is not taken for one that an ended process left
// empty by a start that meanwhile indexes the journals: it is indexed once
// its process has ended.
TEST(ActivityE2e, AJournalBeingMadeIsLeftToItsProcess) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"a"})).status, 0);
  const auto store = sandbox.data() / "activity.sqlite";
  const std::string name = testing::text_in_store(store, "SELECT value FROM metadata WHERE key='store'");
  ASSERT_FALSE(name.empty());
  std::string line = log_lines(sandbox).at(0);
  line.replace(line.find(R"("session":"a")"), 13, R"("session":"x1")");
  const auto pending = sandbox.data() / "activity-pending";
  const auto journal = pending / "1-live.jsonl";
  // The other process: the folder locked as it makes its journal.
  files::UniqueFd folder(::open(pending.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(folder.get(), LOCK_EX), 0);
  files::UniqueFd made(::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600));
  ASSERT_GE(made.get(), 0);

  OpenServer server(sandbox, sandbox.root / "err.txt");
  ASSERT_GT(server.pid, 0);
  for (int i = 0; i < 3000 && std::filesystem::exists(journal) && !lock_waited_for(pending); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // It goes on: its journal locked and named, a record journaled and logged.
  EXPECT_EQ(::flock(made.get(), LOCK_EX | LOCK_NB), 0);
  const std::string journaled = R"({"store":")" + name + "\"}\n" + line + "\n";
  ASSERT_EQ(::write(made.get(), journaled.data(), journaled.size()), static_cast<ssize_t>(journaled.size()));
  {
    std::ofstream log(sandbox.data() / "activity.jsonl", std::ios::app);
    log << line << "\n";
  }
  ASSERT_EQ(::flock(folder.get(), LOCK_UN), 0);
  server.exchange(hook_input({"b"}));
  EXPECT_TRUE(std::filesystem::exists(journal));
  made.reset();  // the other process ends before its writer indexed the record
  EXPECT_EQ(server.finish(), 0);

  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({})).status, 0);
  EXPECT_EQ(events_by_session(store), (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 1}, {"x1", 1}}));
  EXPECT_FALSE(std::filesystem::exists(journal));
}

// A store that another process gives its schema while this one's writer
// waits for the store: the events answered meanwhile are journaled, and a
// kill before the writer indexed them leaves them to the next start.
TEST(ActivityE2e, EventsAnsweredBeforeTheWriterHasTheStoreAreJournaled) {
  std::signal(SIGPIPE, SIG_IGN);
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"a"})).status, 0);
  const auto store = sandbox.data() / "activity.sqlite";
  // The other process: the store seen without its schema at this one's start,
  // then given it, with the write lock kept.
  StoreConnection other(store);
  ASSERT_EQ(other.exec("PRAGMA user_version=0; BEGIN IMMEDIATE"), "ok");
  OpenServer server(sandbox, sandbox.root / "err.txt");
  ASSERT_GT(server.pid, 0);
  server.exchange(hook_input({}));
  // Time for its writer to find no schema and wait for the write lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The server's writer may take the write lock first, as it finds the
  // schema: the lock is taken back once it lets go.
  ASSERT_EQ(other.exec("PRAGMA user_version=1; COMMIT"), "ok");
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "ok");
  const std::string prompts = hook_input({"x1", "x2", "x3"});
  server.exchange(prompts.substr(prompts.find('\n') + 1));
  ::kill(server.pid, SIGKILL);
  EXPECT_EQ(server.finish(), -1);
  ASSERT_EQ(other.exec("ROLLBACK"), "ok");

  EXPECT_EQ(log_lines(sandbox).size(), 4u);
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({})).status, 0);
  EXPECT_EQ(events_by_session(store),
            (std::map<std::string, std::int64_t>{{"a", 1}, {"x1", 1}, {"x2", 1}, {"x3", 1}}));
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.data() / "activity-pending"));
}

// A batch that the store refused as busy past its timeout is tried again,
// not left out while later batches go in.
TEST(ActivityE2e, ABatchRefusedByABusyStoreIsIndexedLater) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"a"})).status, 0);
  const auto store = sandbox.data() / "activity.sqlite";
  OpenServer server(sandbox, sandbox.root / "err.txt");
  ASSERT_GT(server.pid, 0);
  StoreConnection other(store);
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), "ok");
  server.exchange(hook_input({"x1"}));
  // Past the busy timeout of the writer's first attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  ASSERT_EQ(other.exec("ROLLBACK"), "ok");
  const std::string prompts = hook_input({"x2"});
  server.exchange(prompts.substr(prompts.find('\n') + 1));
  EXPECT_EQ(server.finish(), 0);
  EXPECT_EQ(events_by_session(store), (std::map<std::string, std::int64_t>{{"a", 1}, {"x1", 1}, {"x2", 1}}));
  const std::string err = testing::read_text(sandbox.root / "err.txt");
  EXPECT_NE(err.find("The activity store is busy, will retry: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Unable to index"), std::string::npos) << err;
}

// The server's writer checkpoints the store's write-ahead log: however many
// events come, one at a time, its file stays within its bound.
TEST(ActivityE2e, TheWriteAheadLogStaysWithinItsBoundWhileEventsComeIn) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"a"})).status, 0);
  OpenServer server(sandbox, sandbox.root / "err.txt");
  ASSERT_GT(server.pid, 0);
  server.exchange(hook_input({}));
  const auto wal = sandbox.data() / "activity.sqlite-wal";
  std::uintmax_t largest = 0;
  for (int i = 0; i < 500; ++i) {
    const std::string prompts = hook_input({"s" + std::to_string(i)});
    server.exchange(prompts.substr(prompts.find('\n') + 1));
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(wal, ec);
    if (!ec) largest = std::max(largest, size);
  }
  EXPECT_EQ(server.finish(), 0);
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, static_cast<std::uintmax_t>(activity::kWalSizeLimit) + 64 * 4096) << largest;
  EXPECT_EQ(events_in_store(sandbox.data() / "activity.sqlite"), 501);
}

// The data folder's disk fills while events come in, then has room again
// (a limit on the size of the server's files stands in for the disk): every
// line of the log reads, the events the full disk refused are in neither the
// log nor the store, and the later ones are in both again.
TEST(ActivityE2e, AFullDiskLeavesOnlyWholeLines) {
  Sandbox sandbox;
  std::string older;
  for (int i = 0; i < 300; ++i)
    older += R"({"kind":"event","at":"2025-01-01T00:00:00.000Z","session":"old","event":"prompt.submit","ms":1,"effects":[]})" "\n";
  testing::write_text(sandbox.data() / "activity.jsonl", older);
  // A full disk sends no signal: the server is started with the one of a file
  // grown past its limit ignored.
  OpenServer server(sandbox, sandbox.root / "err.txt",
                    {"/bin/sh", "-c", "trap '' XFSZ; exec \"$0\" serve --stdio", testing::wendro_binary().string()});
  ASSERT_GT(server.pid, 0);
  const auto store = sandbox.data() / "activity.sqlite";
  auto indexed = [&](const std::map<std::string, std::int64_t>& expected) {
    for (int i = 0; i < 100 && events_by_session(store) != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return events_by_session(store);
  };
  // The prompt lines of `hook_input`, without its `initialize`.
  auto prompts = [](const std::vector<std::string>& sessions) {
    std::string lines = hook_input(sessions);
    return lines.substr(lines.find('\n') + 1);
  };
  server.exchange(hook_input({"a1", "a2"}));
  ASSERT_EQ(indexed({{"old", 300}, {"a1", 1}, {"a2", 1}}), (std::map<std::string, std::int64_t>{{"old", 300}, {"a1", 1}, {"a2", 1}}));

  rlimit room{};
  ASSERT_EQ(::prlimit(server.pid, RLIMIT_FSIZE, nullptr, &room), 0);
  rlimit full = room;
  full.rlim_cur = std::filesystem::file_size(sandbox.data() / "activity.jsonl") + 40;
  ASSERT_EQ(::prlimit(server.pid, RLIMIT_FSIZE, &full, nullptr), 0);
  server.exchange(prompts({"b1", "b2"}));
  ASSERT_EQ(::prlimit(server.pid, RLIMIT_FSIZE, &room, nullptr), 0);
  server.exchange(prompts({"c1", "c2"}));
  const std::map<std::string, std::int64_t> expected{{"old", 300}, {"a1", 1}, {"a2", 1}, {"c1", 1}, {"c2", 1}};
  EXPECT_EQ(indexed(expected), expected);
  EXPECT_EQ(server.finish(), 0);

  std::map<std::string, std::int64_t> logged;
  for (const std::string& line : log_lines(sandbox)) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object() && record.contains("session")) << line;
    ++logged[record["session"].get<std::string>()];
  }
  EXPECT_EQ(logged, expected);
  const std::string err = testing::read_text(sandbox.root / "err.txt");
  EXPECT_NE(err.find("Unable to append to " + (sandbox.data() / "activity.jsonl").string() + ": "), std::string::npos)
      << err;
}

}  // namespace
}  // namespace wendro
