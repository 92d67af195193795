// The sidecar plan: its limits and messages, start, advance, revise and
// finish with their bookings and answers, restore and capture, and the texts.
#include "wendro/supervisor/sidecar_plan.hpp"

#include <gtest/gtest.h>

#include "tests/wendro/accounting/support.hpp"
#include "wendro/session/context.hpp"

namespace wendro::supervisor {
namespace {

using accounting::test::fresh_session_id;
using accounting::test::settle;
using record::MechanicOutcome;

std::vector<PlanTaskDirective> directives(std::size_t n, const std::string& stem = "step") {
  std::vector<PlanTaskDirective> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back({" " + stem + std::to_string(i) + " ", "check " + std::to_string(i)});
  return out;
}

std::string error_of(const Status& status) { return status ? std::string() : status.error().to_string(); }

// One session with its event collector for a test's duration.
struct InSession {
  std::string id = fresh_session_id("plan");
  std::shared_ptr<session::EventCollector> collector = std::make_shared<session::EventCollector>();
  session::SessionIdScope id_scope{id};
  session::EventCollectorScope collector_scope{collector};
  ~InSession() { session::clear_watched_resources(id); }
  std::optional<record::PlanAction> answered() { return collector->answer->take().plan_change; }
};

TEST(SidecarPlan, TaskLimitsAndMessages) {
  struct Case {
    std::vector<PlanTaskDirective> directives;
    std::size_t minimum;
    std::string error;
  };
  const Case cases[] = {
      {directives(1), 2, "A sidecar plan needs at least 2 meaningful task(s)"},
      {{}, 1, "A sidecar plan needs at least 1 meaningful task(s)"},
      {directives(7), 1, "A sidecar plan supports at most 6 meaningful tasks"},
      {directives(6), 2, ""},
      {{{"a", "b"}, {" \t", "c"}}, 2, "Plan task title and done_when must be non-empty"},
      {{{"a", "b"}, {"c", "  "}}, 2, "Plan task title and done_when must be non-empty"},
  };
  for (const Case& c : cases) {
    auto built = build_plan_tasks(c.directives, c.minimum);
    EXPECT_EQ(built ? std::string() : built.error().to_string(), c.error);
  }
  auto built = build_plan_tasks(directives(2), 2);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)[0].title, "step1");
  EXPECT_EQ((*built)[0].done_when, "Done when: check 1");
}

TEST(SidecarPlan, StartAdvanceReviseAndFinishAreBookedAndAnswered) {
  InSession s;
  EXPECT_EQ(error_of(start_sidecar_plan("Goal", directives(1))), "A sidecar plan needs at least 2 meaningful task(s)");
  EXPECT_FALSE(has_live_plan());
  ASSERT_EQ(error_of(start_sidecar_plan("Goal", directives(2))), "");
  EXPECT_EQ(s.answered()->kind, record::PlanAction::Kind::start);

  EXPECT_EQ(error_of(advance_sidecar_plan("  ")), "Advance summary must be non-empty");
  ASSERT_EQ(error_of(advance_sidecar_plan(" first done ")), "");
  EXPECT_EQ(s.answered(), (record::PlanAction{.kind = record::PlanAction::Kind::advance, .summary = "first done"}));
  ASSERT_EQ(error_of(advance_sidecar_plan("second done")), "");
  EXPECT_EQ(error_of(advance_sidecar_plan("more")), "All plan tasks are already complete");
  EXPECT_TRUE(has_live_plan());

  // Two completed tasks and six new ones: eight, the first new one current.
  EXPECT_EQ(error_of(revise_sidecar_plan("", directives(6))), "Plan revision reason must be non-empty");
  ASSERT_EQ(error_of(revise_sidecar_plan(" new route ", directives(6, "next"))), "");
  const auto revised = s.answered();
  ASSERT_TRUE(revised);
  EXPECT_EQ(revised->reason, "new route");
  EXPECT_EQ(revised->tasks.front(), (record::PlanActionTask{"next1", "check 1"}));
  const auto state = session::snapshot_session_plan(s.id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->tasks.size(), 8u);
  EXPECT_EQ(state->current, 2u);
  EXPECT_TRUE(state->tasks[1].done);
  EXPECT_FALSE(state->tasks[2].done);
  EXPECT_EQ(session::render_current_task(), (std::pair<std::string, std::string>{"next1", "check 1"}));

  session::set_plan_task_start_index(s.id, 9);
  EXPECT_EQ(error_of(finish_sidecar_plan(" ")), "Plan finish summary must be non-empty");
  ASSERT_EQ(error_of(finish_sidecar_plan("all done")), "");
  EXPECT_FALSE(has_live_plan());
  EXPECT_EQ(session::snapshot_session_plan(s.id), std::nullopt);
  EXPECT_EQ(session::find_task_start_index(s.id), std::nullopt);
  EXPECT_EQ(s.answered()->kind, record::PlanAction::Kind::finish);
  // Without a plan finishing succeeds and changes nothing.
  ASSERT_EQ(error_of(finish_sidecar_plan("again")), "");
  EXPECT_EQ(s.answered(), std::nullopt);
  EXPECT_EQ(error_of(advance_sidecar_plan("x")), "No active plan");
  EXPECT_EQ(error_of(revise_sidecar_plan("x", directives(1))), "No active plan");

  const auto outcomes = settle(s.id).accounting.kinds.at(record::CallKind::plan).outcome;
  EXPECT_EQ(outcomes, (record::OutcomeCounts{{MechanicOutcome::started, 1},
                                             {MechanicOutcome::advanced, 2},
                                             {MechanicOutcome::revised, 1},
                                             {MechanicOutcome::finished, 1}}));
}

TEST(SidecarPlan, RestoredAndCapturedAgainTheSavedFormIsUnchanged) {
  InSession s;
  record::PlanState saved;
  saved.title = "Ship";
  saved.tasks = {{"Write", "tests pass", true, std::nullopt, std::nullopt},
                 {"Review", "short", false, "branch open", false},  // under 11 bytes, no prefix
                 {"Merge", "Done when: merged", false, std::nullopt, true}};
  saved.current = 1;
  saved.touched_at = 77;
  saved.task_start_index = 5;
  session::restore_plan_state(s.id, saved);
  EXPECT_EQ(session::snapshot_session_plan(s.id), saved);
  EXPECT_EQ(session::find_task_start_index(s.id), 5u);

  saved.task_start_index.reset();
  session::restore_plan_state(s.id, saved);
  EXPECT_EQ(session::find_task_start_index(s.id), std::nullopt);
  session::restore_plan_state(s.id, std::nullopt);
  EXPECT_FALSE(has_live_plan());
}

// A saved position past the end reads as "every task complete": a revision
// then appends after the last task, and the new tasks are open.
TEST(SidecarPlan, ARestoredPositionPastTheEndIsClamped) {
  InSession s;
  record::PlanState saved;
  saved.title = "Ship";
  saved.tasks = {{"Write", "tests pass", true, std::nullopt, std::nullopt}};
  saved.current = 5;
  session::restore_plan_state(s.id, saved);
  EXPECT_EQ(session::snapshot_session_plan(s.id)->current, 1u);
  EXPECT_EQ(session::render_current_task(), std::nullopt);
  ASSERT_EQ(error_of(revise_sidecar_plan("more work", directives(2))), "");
  const auto state = session::snapshot_session_plan(s.id);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->tasks.size(), 3u);
  EXPECT_EQ(state->current, 1u);
  EXPECT_FALSE(state->tasks[1].done);
  EXPECT_EQ(session::render_current_task(), (std::pair<std::string, std::string>{"step1", "check 1"}));
}

TEST(SidecarPlan, TheSummaryTextGivesEachTaskItsStatusByPosition) {
  InSession s;
  EXPECT_EQ(session::render_plan_summary(), std::nullopt);
  record::PlanState saved;
  saved.title = "Ship <it>";
  saved.tasks = {{"Write", "tests pass", false, std::nullopt, std::nullopt},
                 {"Review", "approved", false, std::nullopt, std::nullopt},
                 {"Merge", "merged", false, std::nullopt, std::nullopt}};
  saved.current = 1;
  session::restore_plan_state(s.id, saved);
  EXPECT_EQ(session::render_plan_summary(),
            "Plan: Ship <it>\n"
            "1. [completed] Write \u2014 Done when: tests pass\n"
            "2. [current] Review \u2014 Done when: approved\n"
            "3. [pending] Merge \u2014 Done when: merged\n");
  EXPECT_EQ(session::render_current_task(), (std::pair<std::string, std::string>{"Review", "approved"}));
}

}  // namespace
}  // namespace wendro::supervisor
