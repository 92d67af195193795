// The record pages run in process over an activity store written by the
// store's own writer: how timeline rows become entries, and where a session's
// project comes from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/lower_case_search.hpp"
#include "tests/wendro/ui/rule_records.hpp"
#include "wendro/activity/sqlite.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/ui/server.hpp"

namespace wendro::ui {
namespace {

using nlohmann::json;

// Members are set up in the order they are declared, and that order matters: `data` needs `temp`,
// and `env` needs `data`. Records go in through write() and come back through get(), so each test
// covers the store and the page together.
class RecordPages : public ::testing::Test {
 protected:
  testing::TempDir temp;
  std::filesystem::path data = temp / "data";
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", data.string()}, {"WENDRO_CONFIG_PATH", std::nullopt}};
  std::shared_ptr<UiServerState> state = std::make_shared<UiServerState>();
  // One timestamp serves every record of a test, so expected bodies can be spelled out, and being
  // the present it falls inside the default range of days.
  std::string at = activity::format_at(std::chrono::system_clock::now());

  RecordPages() { std::filesystem::create_directories(data); }
  void write(const activity::Record& record) { activity::write_activity_record(data / "activity.jsonl", 30, record); }
  // Calls the API directly, behind the gate, so neither key nor host is needed. The query stays
  // unset when the target has no "?", which the readers treat differently from an empty value.
  HttpAnswer get(const std::string& target) {
    ApiRequest request{"GET", target.substr(0, target.find('?')), std::nullopt, std::nullopt};
    if (auto q = target.find('?'); q != std::string::npos) request.query = target.substr(q + 1);
    return answer_api_call(*state, request);
  }
  // Returns the kinds of the timeline entries in page order. The status check is the non-fatal
  // kind because gtest's fatal checks cannot be used in a function that returns a value.
  std::vector<std::string> kinds(const std::string& session) {
    auto answer = get("/v1/sessions/" + session);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    std::vector<std::string> out;
    const json detail = json::parse(answer.body);
    for (const auto& entry : detail["timeline"]) out.push_back(entry["kind"]);
    return out;
  }
  // Gives a session its first row. Without a project the row names none, and the page has to look
  // elsewhere for it.
  void event(const std::string& session, std::optional<std::string> project = std::nullopt) {
    activity::EventRecord e;
    e.at = at;
    e.session = session;
    e.project = std::move(project);
    e.event = "prompt.submit";
    write(e);
  }
};

// Session "a" has no check record, so its gate outcomes appear as checks, and its seven records
// give seven entries. Session "b" has both a check and a stored record, so five records give three
// entries: the gate outcome does not repeat the check, and the distill outcome does not repeat the
// stored lesson.
TEST_F(RecordPages, GateOutcomesStandForChecksOnlyWhenTheSessionHasNone) {
  event("a");
  write(activity::OutcomeRecord{at, "a", "gate", "check_pass", 3});
  write(activity::OutcomeRecord{at, "a", "gate", "check_gaps", 0});
  write(activity::OutcomeRecord{at, "a", "gate", "check_failed", 1});
  write(activity::OutcomeRecord{at, "a", "distill", "lessons", 2});
  write(activity::InjectionRecord{at, "a", "p", {}, {}});
  write(activity::InjectionRecord{at, "a", "p", {}, {"rule-1", "rule-2"}});
  // Only rule-2 is in the registry, so rule-1 must appear below with its id and a null name.
  rule_fixtures::write_registry(data / "learning" / ".evolution" / "registry.json",
                                {rule_fixtures::rule_record("rule-2", evolution::ArtifactState::active)});
  EXPECT_EQ(kinds("a"), (std::vector<std::string>{"event", "check", "check", "check", "result", "result", "given"}));

  event("b");
  write(activity::CheckRecord{at, "b", activity::CheckVerdict::gaps, {"tests not run"}});
  write(activity::OutcomeRecord{at, "b", "gate", "check_gaps", 1});
  write(activity::StoredRecord{at, "b", "p", {"p/dev/x"}});
  write(activity::OutcomeRecord{at, "b", "distill", "lessons", 1});
  EXPECT_EQ(kinds("b"), (std::vector<std::string>{"event", "check", "stored"}));
  auto detail = json::parse(get("/v1/sessions/b").body);
  EXPECT_EQ(detail["timeline"][1]["findings"], json::array({"tests not run"}));
  // No lesson file exists for this id, so the entry keeps the id and leaves scope and title null.
  EXPECT_EQ(detail["timeline"][2]["lessons"][0], json({{"id", "p/dev/x"}, {"scope", nullptr}, {"title", nullptr}}));
  auto given = json::parse(get("/v1/sessions/a").body)["timeline"][6];
  EXPECT_EQ(given["lessons"], json::array());
  EXPECT_EQ(given["rules"], json::array({json{{"id", "rule-1"}, {"name", nullptr}},
                                         json{{"id", "rule-2"}, {"name", "Rule rule-2"}}}));
}

// Each session also has a good event row, yet the answer is an error and not a shortened timeline.
// The rows go in through SQL because the record types used elsewhere offer no such kind or
// verdict.
TEST_F(RecordPages, AnUnknownTimelineRowFailsTheWholeDetail) {
  struct Case {
    std::string session, kind, name, error;
  };
  const std::vector<Case> cases = {
      {"c", "note", "x", "Unknown activity timeline kind note"},
      {"d", "check", "maybe", "unknown variant `maybe`, expected one of `pass`, `gaps`, `unsettled`, `indeterminate`"},
  };
  auto conn = activity::Connection::open((data / "activity.sqlite").string());
  ASSERT_TRUE(conn);
  for (const auto& c : cases) {
    event(c.session);
    // The day column is the first ten characters of the timestamp, so "2026-01-02T03:04:05" is
    // filed under "2026-01-02".
    ASSERT_TRUE(conn->exec("INSERT INTO timeline (day,at,owner,kind,name,permanent) VALUES ('" + at.substr(0, 10) +
                           "','" + at + "','" + c.session + "','" + c.kind + "','" + c.name + "',0)"));
    auto answer = get("/v1/sessions/" + c.session);
    EXPECT_EQ(answer.status, 500u) << c.kind;
    EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"("})");
  }
}

// The body is compared as text, so key order and number format are part of what is fixed here. A
// duration of 900 ms is reported as 896 while 40 stays 40: medians and percentiles are rounded for
// larger values. The failed call carries no error text of its own and gets a general message, with
// its label as the source.
TEST_F(RecordPages, TheHealthPageWritesItsLinesAndErrors) {
  activity::EventRecord slow;
  slow.at = at;
  slow.session = "h";
  slow.event = "tool.before";
  slow.ms = 40;
  slow.error = "boom";
  write(slow);
  activity::CallRecord call;
  call.at = at;
  call.session = "h";
  call.label = "verify";
  call.ms = 900;
  // A quarter is exact in binary, so the cost prints as 0.25 without stray digits.
  call.cost = 0.25;
  call.failed = true;
  write(call);
  auto answer = get("/v1/health?days=7");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            R"({"events":[{"event":"tool.before","count":1,"errors":1,"median_ms":40,"p95_ms":40,"max_ms":40}],)"
            R"("calls":[{"purpose":"verify","calls":1,"failed":1,"median_ms":896,"p95_ms":896,"cost":0.25}],)"
            R"("errors":[{"at":")" + at + R"(","session":"h","source":"verify","message":"The model call failed or timed out."},)"
            R"({"at":")" + at + R"(","session":"h","source":"tool.before","message":"boom"}]})");
}

// A project in the rows wins, then the session's record file is read. An empty project in that
// file counts as none.
TEST_F(RecordPages, ASessionWithoutAProjectTakesItFromItsRecordFileOnce) {
  event("named", "from-rows");
  event("filed");
  event("empty");
  event("../escape");
  testing::write_text(data / "sessions" / "filed.json", R"({"project":"from-file"})");
  testing::write_text(data / "sessions" / "empty.json", R"({"project":""})");
  // Joined to the sessions folder, the session name "../escape" leads to exactly this file. It
  // exists and names a project, so the null expected below shows that the name was refused and not
  // that the file was missing.
  testing::write_text(data / "escape.json", R"({"project":"outside"})");
  auto projects = [&] {
    std::map<std::string, json> out;
    const json list = json::parse(get("/v1/sessions").body);
    for (const auto& s : list["sessions"]) out[s["session"]] = s["project"];
    return out;
  };
  auto first = projects();
  EXPECT_EQ(first["named"], "from-rows");
  EXPECT_EQ(first["filed"], "from-file");
  EXPECT_EQ(first["empty"], nullptr);
  EXPECT_EQ(first["../escape"], nullptr);
  // The file is gone before the page is asked again, so the project can only come from what the
  // first reading left behind.
  std::filesystem::remove(data / "sessions" / "filed.json");
  EXPECT_EQ(projects()["filed"], "from-file");
}

// The lesson search lower-cases the query and the texts with the full
// Unicode mapping.
TEST_F(RecordPages, LessonSearchLowerCasesWithTheFullMapping) {
  for (const auto& [title, content] : testing::kLowerCaseLessons) {
    memory::Lesson lesson;
    lesson.title = title;
    lesson.content = content;
    lesson.project = "demo";
    lesson.role = "dev";
    lesson.created = "2026-01-02T03:04:05+00:00";
    ASSERT_TRUE(memory::store_lesson(lesson));
  }
  for (const auto& c : testing::kLowerCaseQueries) {
    // The query is appended as it stands, so the table has to hold it in a form that is valid in
    // an address.
    auto answer = get("/v1/lessons?q=" + c.q);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto found = json::parse(answer.body)["lessons"];
    // Exactly one hit is required, which also guards the index in the next line.
    ASSERT_EQ(found.size(), 1u) << c.q;
    EXPECT_EQ(found[0]["title"], c.title) << c.q;
  }
}

}  // namespace
}  // namespace wendro::ui
