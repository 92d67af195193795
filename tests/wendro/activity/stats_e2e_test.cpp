// `wendro stats` on the real binary: the empty store, the period's errors, the
// one-time import, events served over standard input and output, and the
// JSON and text forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <fmt/chrono.h>

#include "tests/support/harness.hpp"
#include "tests/support/store_text.hpp"
#include "tests/wendro/activity/e2e_support.hpp"

namespace wendro {
namespace {

using testing::hook_input;
using testing::Sandbox;


// Runs the wendro binary in a Sandbox with a data folder of its own for each test, and checks exit
// status, standard output and standard error. Events reach the store in two ways: as lines of
// activity.jsonl, which the first stats run imports, or through serve --stdio fed by hook_input. A
// later stats run reports them, and some tests also query activity.sqlite directly. Log records
// are stamped with the present UTC time so that they fall inside the default period of seven days.
std::string now_at() {
  auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

// The options are a local copy, so variables set here do not reach later runs in the same sandbox;
// a name that is already set gets the new value.
testing::RunResult run_with(const Sandbox& sandbox, const std::vector<std::string>& args,
                            std::map<std::string, std::string> env = {}) {
  auto options = sandbox.options();
  for (auto& [k, v] : env) options.env[k] = v;
  return testing::run_wendro(args, options);
}

// Having no activity is not a failure. With --json too the answer is this plain sentence and
// status 0, so a caller has to expect it before parsing.
TEST(StatsE2e, AnEmptyDataFolderHasNoActivityYet) {
  Sandbox sandbox;
  std::string expected = "no activity recorded yet (" + (sandbox.data() / "activity.jsonl").string() + ")\n";
  for (auto args : {std::vector<std::string>{"stats"}, std::vector<std::string>{"stats", "--json"}}) {
    auto run = sandbox.run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
  // The stats runs alone have created the store, and the import is marked as done although there
  // was no log to read.
  auto store = sandbox.data() / "activity.sqlite";
  EXPECT_EQ(testing::text_in_store(store, "PRAGMA user_version"), "1");
  EXPECT_EQ(testing::text_in_store(store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(testing::text_in_store(store, "SELECT value FROM metadata WHERE key='imported'"), "1");
}

// Refusals come from two places. 0 is a valid number and is turned down later, with status 1; the
// others fail while the arguments are parsed, with status 2. 99999999999 is a whole number too,
// but larger than 4294967295, the most that 32 bits hold.
TEST(StatsE2e, DaysThatCountNothingAreRefused) {
  Sandbox sandbox;
  testing::write_text(sandbox.data() / "activity.jsonl", "");
  const std::string hint = "--days takes a whole number of days, counting today: 1 for today alone, 7 for the last week";
  struct Case {
    std::string days;
    int status;
    std::string err_begins;
  };
  const Case cases[] = {
      {"0", 1, "wendro: activity period must contain at least one day\n"},
      {"abc", 2, "error: invalid value 'abc' for '--days <N>': " + hint + "\n"},
      {"-3", 2, "error: invalid value '-3' for '--days <N>': " + hint + "\n"},
      {"99999999999", 2, "error: invalid value '99999999999' for '--days <N>': " + hint + "\n"},
  };
  for (const Case& c : cases) {
    auto run = sandbox.run({"stats", "--days", c.days});
    EXPECT_EQ(run.status, c.status) << c.days;
    EXPECT_EQ(run.out, "") << c.days;
    EXPECT_TRUE(run.err.starts_with(c.err_begins)) << run.err;
  }
}

TEST(StatsE2e, ASeededLogIsImportedOnceWithItsLatencies) {
  Sandbox sandbox;
  auto log = sandbox.data() / "activity.jsonl";
  std::string at = now_at();
  testing::write_text(log, R"({"kind":"event","at":")" + at +
                               R"(","client":"c","session":"s","event":"tool.before","ms":100})"
                               "\ngarbage\n"
                               R"({"kind":"event","at":")" + at +
                               R"(","client":"c","session":"s","event":"tool.before","ms":300})"
                               "\n");
  auto first = sandbox.run({"stats", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The bad line is only counted: the run succeeds, and the notice goes to standard error so that
  // standard output stays parseable JSON.
  EXPECT_EQ(first.err, "Skipped 1 unreadable line(s) while importing " + log.string() + "\n");
  auto stats = nlohmann::json::parse(first.out);
  // The median of 100 and 300 is the lower value and not their mean, 200. The 95th percentile
  // falls on 300 but reads 296, so latencies do not come back from the store exactly.
  EXPECT_EQ(stats["by_event"], nlohmann::json::parse(
                                   R"([{"event":"tool.before","count":2,"errors":0,"median_ms":100,"p95_ms":296}])"));
  EXPECT_EQ(stats["summary"]["sessions"], 1);

  auto second = sandbox.run({"stats", "--json"});
  ASSERT_EQ(second.status, 0) << second.err;
  // Silence here shows that the log was not read again, since the garbage line would have been
  // reported anew.
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(nlohmann::json::parse(second.out)["by_event"], stats["by_event"]);
}


// Two processes that create one store at once: one creates it and imports
// the log, the other waits for it and finds it ready; nothing is imported twice.
// The other waits for the store's busy timeout (5 s) at most, so the log is one
// that an optimised build imports in a small part of that; a sanitized build,
// many times slower, imports a log that many times shorter.
TEST(StatsE2e, TwoProcessesCreateOneStore) {
  Sandbox sandbox;
  // A time scale of 10, for example, gives 200 records.
  const int count = 2000 / testing::time_scale();
  std::string at = now_at(), lines;
  for (int i = 0; i < count; ++i)
    lines += R"({"kind":"event","at":")" + at + R"(","client":"c","session":"s","event":"tool.before","ms":1})" "\n";
  testing::write_text(sandbox.data() / "activity.jsonl", lines);
  testing::RunResult runs[2];
  // Each thread fills its own element of runs, and the join comes before either is read, so no
  // lock is needed.
  std::thread other([&] { runs[1] = sandbox.run({"stats", "--json"}); });
  runs[0] = sandbox.run({"stats", "--json"});
  other.join();
  for (const auto& run : runs) {
    ASSERT_EQ(run.status, 0) << run.err;
    // Both processes have to report the full count, so neither may read the store while the import
    // is half done.
    EXPECT_EQ(nlohmann::json::parse(run.out)["by_event"][0]["count"], count) << run.out;
  }
  // Asked of the table itself: at a time scale of 1 this is 2000, and it would be 4000 had both
  // processes imported the log.
  EXPECT_EQ(testing::text_in_store(sandbox.data() / "activity.sqlite", "SELECT sum(n) FROM events"), std::to_string(count));
}

// Four events arrive, two of them for s1. Sessions are distinct names without the authorizer's
// agent, which leaves s1 and s2, while the event counts keep all 4, the agent's included.
TEST(StatsE2e, ServedEventsCountUnderTheirClientAndAuthorizerAgentsNever) {
  Sandbox sandbox;
  auto served = sandbox.run({"serve", "--stdio"}, hook_input({"s1", "s2", "authorizer-agent-7", "s1"}));
  ASSERT_EQ(served.status, 0) << served.err;
  auto run = sandbox.run({"stats", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto stats = nlohmann::json::parse(run.out);
  EXPECT_EQ(stats["summary"]["sessions"], 2);
  ASSERT_EQ(stats["by_client"].size(), 1u) << run.out;
  EXPECT_EQ(stats["by_client"][0]["client"], "p");
  EXPECT_EQ(stats["by_client"][0]["sessions"], 2);
  EXPECT_EQ(stats["by_client"][0]["events"], 4);
  EXPECT_EQ(stats["by_event"][0]["event"], "prompt.submit");
  EXPECT_EQ(stats["by_event"][0]["count"], 4);
}

TEST(StatsE2e, TheJsonAndTextForms) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, hook_input({"s1"})).status, 0);

  auto json = sandbox.run({"stats", "--json"}, {});
  ASSERT_EQ(json.status, 0) << json.err;
  // The variable that colours the text form further down must leave the JSON free of escape
  // sequences.
  auto forced = run_with(sandbox, {"stats", "--json"}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_EQ(forced.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(json.out.rfind("{\n", 0), 0u);
  ASSERT_GE(json.out.size(), 2u);
  EXPECT_EQ(json.out.substr(json.out.size() - 2), "}\n");
  EXPECT_NE(json.out.find("\n  \"from\": \""), std::string::npos);
  EXPECT_NE(json.out.find("\n    {\n      \"client\": \"p\",\n"), std::string::npos) << json.out;
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
  // change of order.
  auto parsed = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "log", "log_starts_later", "summary", "savings", "by_client",
                                            "by_event", "by_purpose", "results"}));
  EXPECT_NE(json.out.find("\"savings\": [],"), std::string::npos);

  auto text = sandbox.run({"stats"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_NE(text.out.find("\nSummary\n  sessions: 1\n"), std::string::npos) << text.out;
  // The only event was recorded a moment ago, so the log covers less than the period, and the text
  // has to say so.
  EXPECT_NE(text.out.find("(recording starts here; 7 days were asked for). Log: " + (sandbox.data() / "activity.jsonl").string()), std::string::npos)
      << text.out;

  auto colored = run_with(sandbox, {"stats"}, {{"CLICOLOR_FORCE", "1"}});
  ASSERT_EQ(colored.status, 0) << colored.err;
  EXPECT_NE(colored.out.find("\x1b[1mSummary\x1b[0m"), std::string::npos) << colored.out;
}

// Comparing the bytes before and after means the version must be checked before anything is
// changed, even the journal mode, which SQLite keeps in the file's header.
TEST(StatsE2e, ANewerStoreIsRefusedAndLeftAlone) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.data());
  auto store = sandbox.data() / "activity.sqlite";
  ASSERT_TRUE(testing::write_store_version(store, 2));
  auto before = testing::read_text(store);
  auto run = sandbox.run({"stats"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "wendro: " + store.string() +
                         " has schema version 2, but this release reads version 1. Update Wendro.\n");
  EXPECT_EQ(testing::read_text(store), before);
}

}  // namespace
}  // namespace wendro
