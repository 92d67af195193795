// Lesson credit in process: the importance rules on real lesson files in a
// data folder of the test's own, the archive both ways, and the collection
// of a pending credit call.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "tests/wendro/memory/memory_fixture.hpp"
#include "wendro/handlers/credit.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/store.hpp"

namespace wendro::handlers {
namespace {

namespace fs = std::filesystem;
using memory::Lesson;

class CreditTest : public memory::testing::MemoryTest {
 protected:
  session::LiveSession session = session::attach_session_state("cr", "m", nullptr);

  // Each lesson goes to a real file in the folder that active() reads. The presence of a
  // provenance record is what makes it a user rule.
  Lesson stored(const std::string& content, double importance, bool user_rule = false) {
    Lesson lesson = memory::testing::project_lesson(content);
    lesson.importance = importance;
    if (user_rule) lesson.user_rule = record::UserRuleProvenance{"always", "s", "m", content, "scoped", "api", "dev", {}};
    EXPECT_TRUE(memory::store_lesson(lesson));
    return lesson;
  }
  // Reads the files again on each call, so the checks see what was written to disk and not a copy
  // in memory.
  std::vector<Lesson> active() {
    auto dir = memory::project_lesson_dir("api", "dev");
    auto lessons = memory::load_lesson_folder(*dir);
    return lessons ? *lessons : std::vector<Lesson>{};
  }
  std::vector<Lesson> archived() {
    auto lessons = memory::list_archive_files(*memory::project_lesson_dir("api", "dev"));
    return lessons ? *lessons : std::vector<Lesson>{};
  }
  // The padding around the content shows that a lesson is found by its text without regard to
  // surrounding whitespace. The id only links a recalled lesson to the applied list.
  static record::RecalledRef credit_ref(const std::string& id, const std::string& content) {
    return {id, "  " + content + "\n", "dev", "api"};
  }
};

TEST_F(CreditTest, ImportanceFollowsTheCreditWithinItsBoundsAndLowLessonsAreArchived) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The credit is added and the sum held between 0 and 1: 0.95 + 0.2 gives 1.0, and 0.2 - 0.3
  // gives 0.0. A user rule keeps its importance whatever the credit, and a credit of zero or NaN
  // changes nothing.
  struct Case {
    double importance;
    double credit;
    bool user_rule;
    double after;
    bool archived;
  } cases[] = {
      {0.95, 0.2, false, 1.0, false},  {0.2, -0.3, false, 0.0, true}, {0.5, -0.3, true, 0.5, false},
      {0.15, -0.05, false, 0.1, true}, {0.5, 0.0, false, 0.5, false}, {0.5, nan, false, 0.5, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases share one folder, so each needs its own content to be found again.
    const std::string content = "lesson number " + std::to_string(n++);
    stored(content, c.importance, c.user_rule);
    // These counts are not tied to the session, so only the difference across the call is
    // compared.
    const LessonCreditCounts before = lesson_credit_counts();
    apply_lesson_credit(session, {credit_ref("L1", content)}, {"L1"}, c.credit);
    const LessonCreditCounts after = lesson_credit_counts();
    // NaN compares false both ways, so like zero it gives no verdict.
    const bool verdict = c.credit > 0 || c.credit < 0;
    EXPECT_EQ(after.positive - before.positive + after.negative - before.negative, verdict ? 1u : 0u) << content;

    const auto& pool = c.archived ? archived() : active();
    auto found = std::find_if(pool.begin(), pool.end(), [&](const Lesson& l) { return l.content == content; });
    ASSERT_NE(found, pool.end()) << content;
    EXPECT_NEAR(found->importance, c.after, 1e-9) << content;
    EXPECT_FALSE(std::isnan(found->importance)) << content;
    // A use is recorded even when the credit gives no verdict or the lesson ends up archived.
    EXPECT_EQ(found->use_count, 1u) << content;
    EXPECT_FALSE(found->last_used.empty()) << content;
    if (c.archived) {
      for (const Lesson& l : active()) EXPECT_NE(l.content, content);
    }
  }
  const record::LearningSessionStats& stats = session.data.info.learning_stats;
  // All six uses are split by verdict: 1 positive, 3 negative and 2 without. The user rule's -0.3
  // is among the negatives although its importance stayed.
  EXPECT_EQ(stats.used, 6u);
  EXPECT_EQ(stats.credit_positive, 1u);
  EXPECT_EQ(stats.credit_negative, 3u);
  EXPECT_EQ(stats.used_without_verdict, 2u);
}

TEST_F(CreditTest, OnlyAppliedLessonsCountAndVanishedOnesStillCountAsUsed) {
  stored("kept apart", 0.5);
  // A was recalled but not applied, so its file stays untouched. B was applied but has no file,
  // and it alone makes up the one use.
  apply_lesson_credit(session, {credit_ref("A", "kept apart"), credit_ref("B", "no such lesson")}, {"B"}, 0.3);
  EXPECT_EQ(session.data.info.learning_stats.used, 1u);
  ASSERT_EQ(active().size(), 1u);
  EXPECT_EQ(active()[0].use_count, 0u);
  EXPECT_DOUBLE_EQ(active()[0].importance, 0.5);
}

TEST_F(CreditTest, AnArchivedLessonAppliedIsRestoredUnderItsStem) {
  Lesson lesson = stored("comes back", 0.3);
  ASSERT_TRUE(memory::archive_lesson(active().at(0)));
  ASSERT_TRUE(active().empty());
  apply_lesson_credit(session, {credit_ref("A", "comes back")}, {"A"}, 0.2);
  ASSERT_EQ(active().size(), 1u);
  // The credit is added to the importance the lesson was archived with: 0.3 + 0.2.
  EXPECT_NEAR(active()[0].importance, 0.5, 1e-9);
  EXPECT_EQ(fs::path(active()[0].path).filename(), memory::lesson_file_stem(lesson) + ".md");
  EXPECT_TRUE(archived().empty());
}

TEST_F(CreditTest, TheFirstArchivedLessonOfTheCatalogIsRestored) {
  Lesson older = memory::testing::project_lesson("said twice", "dev", "2025-03-04T10:11:12Z");
  older.importance = 0.3;
  Lesson newer = memory::testing::project_lesson("said twice", "dev", "2025-03-05T10:11:12Z");
  newer.importance = 0.6;
  // Each lesson is archived before the next is stored, so active().at(0) is the one just written.
  // The catalog's order thus differs from the order of the dates, which shows which of the two
  // decides.
  for (Lesson* lesson : {&newer, &older}) {  // the newer one is archived first
    ASSERT_TRUE(memory::store_lesson(*lesson));
    ASSERT_TRUE(memory::archive_lesson(active().at(0)));
  }
  apply_lesson_credit(session, {credit_ref("A", "said twice")}, {"A"}, 0.2);
  ASSERT_EQ(active().size(), 1u);
  EXPECT_EQ(fs::path(active()[0].path).filename(), memory::lesson_file_stem(newer) + ".md");
  // 0.6 + 0.2: the newer lesson, first in the catalog, took the credit, and the older one stays
  // archived at 0.3.
  EXPECT_NEAR(active()[0].importance, 0.8, 1e-9);
  ASSERT_EQ(archived().size(), 1u);
  EXPECT_NEAR(archived()[0].importance, 0.3, 1e-9);
}

TEST_F(CreditTest, AnArchiveThatCannotBeSearchedEarnsNoCredit) {
  const fs::path catalog = *memory::project_lesson_dir("api", "dev") / ".archive" / "catalog.jsonl";
  // A folder at this path cannot be read as a file, so the search itself fails, which differs from
  // finding nothing.
  fs::create_directories(catalog);  // a folder where the catalog should be
  const LessonCreditCounts before = lesson_credit_counts();
  apply_lesson_credit(session, {credit_ref("A", "only in the archive")}, {"A"}, 0.4);
  EXPECT_EQ(lesson_credit_counts().positive, before.positive);
  // The use is still counted, though the credit is not.
  EXPECT_EQ(session.data.info.learning_stats.used, 1u);
}

TEST_F(CreditTest, APendingCallIsCollectedOnlyOnceItHasDelivered) {
  stored("pending one", 0.5);
  // The channel must stay alive: dropping it would end the call without a result.
  auto channel = begin_credit_call(session.id);
  run_credit_handler(session);  // still running: stays pending
  EXPECT_EQ(session.data.info.learning_stats.used, 0u);
  channel.send({.recalled = {credit_ref("P", "pending one")}, .applied = {"P"}, .credit = 0.1});
  run_credit_handler(session);
  EXPECT_EQ(session.data.info.learning_stats.used, 1u);
  EXPECT_NEAR(active().at(0).importance, 0.6, 1e-9);
  run_credit_handler(session);  // collected: nothing more
  EXPECT_EQ(session.data.info.learning_stats.used, 1u);

  { auto dropped = begin_credit_call(session.id); }  // ends without a result
  run_credit_handler(session);
  // A call that ended without a result is cleared by the handler and is not left pending.
  EXPECT_FALSE(take_pending_credit_call(session.id));
  EXPECT_EQ(session.data.info.learning_stats.used, 1u);
}

TEST_F(CreditTest, SessionEndCollectsADeliveredCredit) {
  stored("at the end", 0.5);
  // The temporary channel is gone after this line, but the result it sent stays available until
  // the session's end collects it.
  begin_credit_call(session.id).send({.recalled = {credit_ref("E", "at the end")}, .applied = {"E"}, .credit = 0.2});
  const nlohmann::json params = {{"session_id", session.id}, {"role", ""},        {"workdir", "/w"},
                                 {"project", "p"},           {"messages", nlohmann::json::array()}, {"reason", "exit"}};
  auto event = hooks::read_hook_event("session.end", params);
  ASSERT_TRUE(event) << event.error().message;
  auto answer = dispatch_hook_event(*event, session, config::LoadedConfig{}, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, hooks::HookAnswer{});
  EXPECT_EQ(session.data.info.learning_stats.credit_positive, 1u);
  EXPECT_NEAR(active().at(0).importance, 0.7, 1e-9);
  EXPECT_FALSE(session.data.turn.learning_extracted);  // extraction does not run yet
}

TEST_F(CreditTest, AnEndedSessionWaitsForItsCreditCall) {
  stored("late one", 0.5);
  auto channel = begin_credit_call(session.id);
  std::thread late([channel = std::move(channel)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    channel.send({.recalled = {credit_ref("Q", "late one")}, .applied = {"Q"}, .credit = -0.1});
  });
  // Unlike run_credit_handler, this blocks until the call has delivered, so the credit is applied
  // before it returns.
  finish_credit_call(session);
  // A std::thread must be joined before it is destroyed, or the program terminates.
  late.join();
  EXPECT_EQ(session.data.info.learning_stats.credit_negative, 1u);
  EXPECT_NEAR(active().at(0).importance, 0.4, 1e-9);
  finish_credit_call(session);  // nothing pending: returns at once
}

}  // namespace
}  // namespace wendro::handlers
