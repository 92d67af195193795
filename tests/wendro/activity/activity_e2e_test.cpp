// Hook events served over standard input and output leave their activity
// records in the log and the store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <sstream>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "tests/wendro/activity/e2e_support.hpp"

namespace wendro {
namespace {

using testing::hook_input;
using testing::Sandbox;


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
  EXPECT_EQ(run.err, "");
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
  EXPECT_EQ(run.err, "Unable to open the activity store: " + store.string() +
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
  std::string last = now.substr(old.size() - cut);
  EXPECT_EQ(last.rfind(R"({"kind":"event",)", 0), 0u) << last;
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1);
}

// A server whose standard input stays open until the test closes it.
struct OpenServer {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  OpenServer(const Sandbox& sandbox, const std::filesystem::path& err_file) {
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
    pid = testing::spawn_child({testing::wendro_binary().string(), "serve", "--stdio"}, env_text, &actions);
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

// While another process holds the store's creation transaction, the writer
// keeps its records queued instead of appending them to a log that process
// may already have read; once the store is free they are appended and
// indexed, nothing lost and nothing twice.
TEST(ActivityE2e, RecordsWaitWhileAnotherProcessCreatesTheStore) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.data());
  auto store = sandbox.data() / "activity.sqlite";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  OpenServer server(sandbox, sandbox.root / "err.txt");
  ASSERT_GT(server.pid, 0);
  server.exchange(hook_input({"s1", "s2", "s3"}));
  // Past two busy timeouts: the writer's start-up attempt and the one its
  // first records would otherwise have been appended after.
  std::this_thread::sleep_for(std::chrono::milliseconds(11500));
  EXPECT_FALSE(std::filesystem::exists(sandbox.data() / "activity.jsonl") && !log_lines(sandbox).empty());
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);

  // The held records reach the log and the store once the store is free.
  for (int i = 0; i < 150 && events_in_store(store) != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.finish(), 0);
  EXPECT_EQ(log_lines(sandbox).size(), 3u);
  EXPECT_EQ(events_in_store(store), 3);
  std::string err = testing::read_text(sandbox.root / "err.txt");
  EXPECT_NE(err.find("The activity store is busy, will retry: "), std::string::npos) << err;
}

}  // namespace
}  // namespace wendro
