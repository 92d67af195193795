// Hook events served over standard input and output leave their activity
// records in the log and the store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <set>
#include <sstream>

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

}  // namespace
}  // namespace wendro
