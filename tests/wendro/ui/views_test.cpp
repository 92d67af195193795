// The compact JSON of the record pages' views, byte for byte: the web
// application and the `team` command read these keys in this order.
#include <gtest/gtest.h>

#include <limits>

#include "wendro/ui/views.hpp"

namespace wendro::ui {
namespace {

PersonRef ann() { return PersonRef{"p1", "Ann"}; }

TEST(ViewJson, MeWithAndWithoutAPerson) {
  EXPECT_EQ(to_json(Me{"local", std::nullopt, false, std::nullopt, "1.2.3"}),
            R"({"mode":"local","person":null,"admin":false,"people":null,"version":"1.2.3"})");
  EXPECT_EQ(to_json(Me{"team", ann(), true, 4, "1.2.3"}),
            R"({"mode":"team","person":{"id":"p1","name":"Ann"},"admin":true,"people":4,"version":"1.2.3"})");
}

TEST(ViewJson, LessonListWithEmptyAndFullLessons) {
  LessonList list;
  list.lessons.push_back(LessonView{});
  LessonView full;
  full.id = "proj/abc";
  full.scope = team::TeamLessonScope::global;
  full.kind = "pattern";
  full.title = "T \"q\"";
  full.content = "line\nnext";
  full.quote = "said";
  full.project = "proj";
  full.role = "coder";
  full.author = ann();
  full.importance = 0.75;
  full.use_count = 3;
  full.created = "2026-01-02T03:04:05Z";
  full.last_used = "2026-01-03T00:00:00Z";
  full.outcome = "helped";
  full.flags = 5;
  full.can_delete = true;
  list.lessons.push_back(full);
  list.lessons.push_back(LessonView{});
  list.lessons.back().importance = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json(list),
            R"({"lessons":[)"
            R"({"id":"","scope":"local","kind":"","title":"","content":"","quote":null,"project":null,"role":"",)"
            R"("author":null,"importance":0.0,"use_count":0,"created":"","last_used":"","outcome":"","flags":0,)"
            R"("can_delete":false},)"
            R"({"id":"proj/abc","scope":"global","kind":"pattern","title":"T \"q\"","content":"line\nnext",)"
            R"("quote":"said","project":"proj","role":"coder","author":{"id":"p1","name":"Ann"},"importance":0.75,)"
            R"("use_count":3,"created":"2026-01-02T03:04:05Z","last_used":"2026-01-03T00:00:00Z","outcome":"helped",)"
            R"("flags":5,"can_delete":true},)"
            R"({"id":"","scope":"local","kind":"","title":"","content":"","quote":null,"project":null,"role":"",)"
            R"("author":null,"importance":null,"use_count":0,"created":"","last_used":"","outcome":"","flags":0,)"
            R"("can_delete":false}]})");
  EXPECT_EQ(to_json(LessonList{}), R"({"lessons":[]})");
}

SessionSummary summary() {
  SessionSummary s;
  s.session = "s1";
  s.project = "proj";
  s.person = ann();
  s.model = "m";
  s.first = "2026-01-01T00:00:00Z";
  s.last = "2026-01-01T01:00:00Z";
  s.turns = 1;
  s.checks = CheckCounts{2, 3, 4, 5};
  s.sent_back = 6;
  s.fixed = 7;
  s.calls_stopped = 8;
  s.lessons_given = 9;
  s.rules_applied = 10;
  s.lessons_missed = 11;
  s.cost = 1.5;
  s.errors = 12;
  return s;
}

constexpr const char* kSummaryJson =
    R"({"session":"s1","project":"proj","person":{"id":"p1","name":"Ann"},"client":null,"model":"m",)"
    R"("first":"2026-01-01T00:00:00Z","last":"2026-01-01T01:00:00Z","turns":1,)"
    R"("checks":{"pass":2,"gaps":3,"unsettled":4,"indeterminate":5},"sent_back":6,"fixed":7,"calls_stopped":8,)"
    R"("lessons_given":9,"rules_applied":10,"lessons_missed":11,"cost":1.5,"errors":12})";

TEST(ViewJson, SessionListAndMissedList) {
  EXPECT_EQ(to_json(SessionList{{summary()}}), std::string(R"({"sessions":[)") + kSummaryJson + "]}");
  EXPECT_EQ(to_json(SessionList{}), R"({"sessions":[]})");
  MissedList missed{{MissedItem{"t1", "s1", LessonRef{"l1", "Title", "global"}, ann()},
                     MissedItem{"t2", "s2", LessonRef{"l2", std::nullopt, std::nullopt}, std::nullopt}}};
  EXPECT_EQ(to_json(missed),
            R"({"missed":[{"at":"t1","session":"s1","lesson":{"id":"l1","title":"Title","scope":"global"},)"
            R"("person":{"id":"p1","name":"Ann"}},)"
            R"({"at":"t2","session":"s2","lesson":{"id":"l2","title":null,"scope":null},"person":null}]})");
}

TEST(ViewJson, SessionDetailWritesEachTimelineKind) {
  SessionDetail detail;
  detail.summary = summary();
  detail.timeline = {
      timeline::Event{"t1", "prompt.submit", 3, {"e1", "e2"}, std::nullopt, {"Bash"}},
      timeline::Event{"t1", "turn.end", 0, {}, "boom", {}},
      timeline::Call{"t2", "verify", "m", 10, 20, 0.25, 30, true, false, {"Read"}},
      timeline::Call{"t2", "steer", std::nullopt, 0, 0, std::numeric_limits<double>::infinity(), 0, false, true, {}},
      timeline::Check{"t3", CheckVerdict::indeterminate, {"f1"}},
      timeline::Check{"t3", CheckVerdict::gaps, {}},
      timeline::Result{"t4", "gate", "check_failed", 2},
      timeline::Given{"t5", {LessonRef{"l1", "T", "local"}}, {RuleRef{"r1", "Rule"}, RuleRef{"r2", std::nullopt}}},
      timeline::Given{"t5", {}, {}},
      timeline::Stored{"t6", {LessonRef{"l2", std::nullopt, std::nullopt}}},
      timeline::Stopped{"t7", "r1", "Rule", "Bash", "no"},
      timeline::Stopped{"t7", "r2", std::nullopt, std::nullopt, std::nullopt},
      timeline::Missed{"t8", LessonRef{"l3", "M", "team"}},
  };
  EXPECT_EQ(to_json(detail),
            std::string(R"({"summary":)") + kSummaryJson +
                R"(,"timeline":[)"
                R"({"kind":"event","at":"t1","event":"prompt.submit","ms":3,"effects":["e1","e2"],"error":null,)"
                R"("tools":["Bash"]},)"
                R"({"kind":"event","at":"t1","event":"turn.end","ms":0,"effects":[],"error":"boom","tools":[]},)"
                R"({"kind":"call","at":"t2","purpose":"verify","model":"m","tokens_in":10,"tokens_out":20,"cost":0.25,)"
                R"("ms":30,"failed":true,"waited":false,"tools":["Read"]},)"
                R"({"kind":"call","at":"t2","purpose":"steer","model":null,"tokens_in":0,"tokens_out":0,"cost":null,)"
                R"("ms":0,"failed":false,"waited":true,"tools":[]},)"
                R"({"kind":"check","at":"t3","verdict":"indeterminate","findings":["f1"]},)"
                R"({"kind":"check","at":"t3","verdict":"gaps","findings":[]},)"
                R"({"kind":"result","at":"t4","mechanic":"gate","outcome":"check_failed","count":2},)"
                R"({"kind":"given","at":"t5","lessons":[{"id":"l1","title":"T","scope":"local"}],)"
                R"("rules":[{"id":"r1","name":"Rule"},{"id":"r2","name":null}]},)"
                R"({"kind":"given","at":"t5","lessons":[],"rules":[]},)"
                R"({"kind":"stored","at":"t6","lessons":[{"id":"l2","title":null,"scope":null}]},)"
                R"({"kind":"stopped","at":"t7","rule":"r1","name":"Rule","tool":"Bash","reason":"no"},)"
                R"({"kind":"stopped","at":"t7","rule":"r2","name":null,"tool":null,"reason":null},)"
                R"({"kind":"missed","at":"t8","lesson":{"id":"l3","title":"M","scope":"team"}}]})");
}

TEST(ViewJson, OverviewWithAndWithoutItsOptionalParts) {
  activity::Overview bare;
  bare.from = "2026-01-01";
  bare.to = "2026-01-30";
  bare.days.push_back(activity::OverviewDay{"2026-01-01", 1, {}, 0, 0, std::nullopt, std::nullopt, std::nullopt, 0});
  EXPECT_EQ(to_json(bare),
            R"({"from":"2026-01-01","to":"2026-01-30","wins":{"sessions":0,)"
            R"("checks":{"pass":0,"gaps":0,"unsettled":0,"indeterminate":0},"sent_back":0,"fixed":0,"calls_stopped":0,)"
            R"("lessons_given":0,"lessons_saved":0,"lessons_missed":0,"tokens_saved":0,"saved_worth":null},)"
            R"("days":[{"day":"2026-01-01","sessions":1,"checks":{"pass":0,"gaps":0,"unsettled":0,"indeterminate":0},)"
            R"("sent_back":0,"fixed":0,"cost":0.0}],)"
            R"("spend":{"calls":0,"tokens_in":0,"tokens_out":0,"cost":0.0,"by_purpose":[]}})");

  activity::Overview full = bare;
  auto& t = full.totals;
  t.compactions = activity::Compactions{1, 2, 3, 4, 5};
  t.plan_changes = activity::PlanChanges{6, 7, 8, 9};
  t.sessions = 10;
  t.sent_back = 11;
  t.fixed = 12;
  t.calls_stopped = 13;
  t.lessons_given = 14;
  t.lessons_saved = 15;
  t.lessons_missed = 16;
  t.tokens_saved = 17;
  t.saved_worth = 2.5;
  full.checks = CheckCounts{1, 0, 0, 2};
  full.days = {activity::OverviewDay{"2026-01-02", 2, CheckCounts{0, 1, 0, 0}, 3, 4, 5, 6, 7, 0.125}};
  full.spend = activity::Spend{8, 9, 10, 1.75, {{"verify", 3, 0.5}, {"steer", 1, 0.0}}};
  EXPECT_EQ(to_json(full),
            R"({"from":"2026-01-01","to":"2026-01-30","wins":{)"
            R"("compactions":{"before":1,"completed":2,"with_open_task":3,"without_open_task":4,)"
            R"("results_deprioritized":5},)"
            R"("plan_changes":{"started":6,"advanced":7,"revised":8,"finished":9},"sessions":10,)"
            R"("checks":{"pass":1,"gaps":0,"unsettled":0,"indeterminate":2},"sent_back":11,"fixed":12,)"
            R"("calls_stopped":13,"lessons_given":14,"lessons_saved":15,"lessons_missed":16,"tokens_saved":17,)"
            R"("saved_worth":2.5},)"
            R"("days":[{"day":"2026-01-02","sessions":2,"checks":{"pass":0,"gaps":1,"unsettled":0,"indeterminate":0},)"
            R"("sent_back":3,"fixed":4,"calls_stopped":5,"lessons_given":6,"lessons_missed":7,"cost":0.125}],)"
            R"("spend":{"calls":8,"tokens_in":9,"tokens_out":10,"cost":1.75,)"
            R"("by_purpose":[{"label":"verify","calls":3,"cost":0.5},{"label":"steer","calls":1,"cost":0.0}]}})");
}

}  // namespace
}  // namespace wendro::ui
