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

// Titles are padded with a space on both sides so that callers also exercise the trimming: the
// first entry is " step1 " with "check 1". Numbering starts at 1.
std::vector<PlanTaskDirective> directives(std::size_t n, const std::string& stem = "step") {
  std::vector<PlanTaskDirective> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back({" " + stem + std::to_string(i) + " ", "check " + std::to_string(i)});
  return out;
}

// Success becomes an empty string, so an assertion against "" prints the actual error when a call
// fails unexpectedly.
std::string error_of(const Status& status) { return status ? std::string() : status.error().to_string(); }

// One session with its event collector for a test's duration.
struct InSession {
  // Member order matters: the id and the collector are built before the scopes that use them, and
  // the scopes are destroyed first.
  std::string id = fresh_session_id("plan");
  std::shared_ptr<session::CollectorContext> collector = std::make_shared<session::CollectorContext>();
  session::SessionIdScope id_scope{id};
  session::CollectorScope collector_scope{collector};
  // A destructor's body runs before its members are destroyed, so the id is still valid and the
  // session scope still open here.
  ~InSession() { session::clear_watched_resources(id); }
  // Taking the answer empties it. A second call with no plan change in between gives nullopt,
  // which the tests use to show that nothing happened.
  std::optional<record::PlanAction> answered() { return collector->answer->take().plan_change; }
};

TEST(SidecarPlan, TaskLimitsAndMessages) {
  struct Case {
    std::vector<PlanTaskDirective> directives;
    std::size_t minimum;
    std::string error;
  };
  // The minimum comes from the caller, while the maximum of six is fixed. A title or condition
  // made of whitespace counts as empty and refuses the whole list, even when the other tasks are
  // good.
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
  // The title is trimmed and the condition gains the prefix "Done when: ". Readers such as
  // render_current_task give the condition back without it.
  EXPECT_EQ((*built)[0].title, "step1");
  EXPECT_EQ((*built)[0].done_when, "Done when: check 1");
}

TEST(SidecarPlan, StartAdvanceReviseAndFinishAreBookedAndAnswered) {
  InSession s;
  // A refused start leaves no plan behind, so the valid start that follows begins from nothing.
  EXPECT_EQ(error_of(start_sidecar_plan("Goal", directives(1))), "A sidecar plan needs at least 2 meaningful task(s)");
  EXPECT_FALSE(has_live_plan());
  ASSERT_EQ(error_of(start_sidecar_plan("Goal", directives(2))), "");
  EXPECT_EQ(s.answered()->kind, record::PlanAction::Kind::start);

  EXPECT_EQ(error_of(advance_sidecar_plan("  ")), "Advance summary must be non-empty");
  ASSERT_EQ(error_of(advance_sidecar_plan(" first done ")), "");
  EXPECT_EQ(s.answered(), (record::PlanAction{.kind = record::PlanAction::Kind::advance, .summary = "first done"}));
  // This answer is not taken. The later revision replaces it in the collector, which holds one
  // plan change at a time.
  ASSERT_EQ(error_of(advance_sidecar_plan("second done")), "");
  // After two advances the position is 2 of 2 tasks. The plan stays live in that state until it is
  // finished, so it can still be revised.
  EXPECT_EQ(error_of(advance_sidecar_plan("more")), "All plan tasks are already complete");
  EXPECT_TRUE(has_live_plan());

  // Two completed tasks and six new ones: eight, the first new one current.
  EXPECT_EQ(error_of(revise_sidecar_plan("", directives(6))), "Plan revision reason must be non-empty");
  // The limit of six applies to the new tasks and not to the total, since completed tasks are kept
  // in front of them.
  ASSERT_EQ(error_of(revise_sidecar_plan(" new route ", directives(6, "next"))), "");
  const auto revised = s.answered();
  ASSERT_TRUE(revised);
  EXPECT_EQ(revised->reason, "new route");
  EXPECT_EQ(revised->tasks.front(), (record::PlanActionTask{"next1", "check 1"}));
  const auto state = session::snapshot_session_plan(s.id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->tasks.size(), 8u);
  // The position counts from zero, so 2 is the third task, "next1".
  EXPECT_EQ(state->current, 2u);
  EXPECT_TRUE(state->tasks[1].done);
  EXPECT_FALSE(state->tasks[2].done);
  EXPECT_EQ(session::render_current_task(), (std::pair<std::string, std::string>{"next1", "check 1"}));

  // The start index is set by hand so that the finish below has something to clear; its lookup
  // must then give nullopt.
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

  // Only calls that changed the plan are booked. The refused start, advances, revision and finish
  // leave no trace in the counts, and neither does the finish without a plan.
  const auto outcomes = settle(s.id).accounting.kinds.at(record::CallKind::plan).outcome;
  EXPECT_EQ(outcomes, (record::OutcomeCounts{{MechanicOutcome::started, 1},
                                             {MechanicOutcome::advanced, 2},
                                             {MechanicOutcome::revised, 1},
                                             {MechanicOutcome::finished, 1}}));
}

// Outside a session one process-wide slot and one start index stand in for a
// session's; finishing a plan clears the start index of the side it ran on only.
TEST(SidecarPlan, FinishingClearsTheStartIndexOfTheSideThePlanRanOn) {
  const std::string id = fresh_session_id("plan-fallback");
  // Both slots are filled anew in each pass, the session's with 4 and the process-wide one with 6,
  // so each pass can show that one was cleared and the other kept.
  for (const bool in_session : {false, true}) {
    session::with_session_id(id, [] { session::set_current_task_start_index(4); });
    session::set_current_task_start_index(6);
    // The same steps run on either side; whether a session id is in force when the lambda is
    // called decides which slot they touch.
    const auto finish_here = [&] {
      EXPECT_EQ(session::current_task_start_index(), in_session ? 4u : 6u);
      ASSERT_EQ(error_of(start_sidecar_plan("Goal", directives(2))), "");
      // Finishing does not require completed tasks: neither of the two has been advanced here.
      ASSERT_EQ(error_of(finish_sidecar_plan("done")), "");
      EXPECT_FALSE(has_live_plan());
      EXPECT_EQ(session::current_task_start_index(), std::nullopt);
    };
    if (in_session) {
      session::with_session_id(id, finish_here);
    } else {
      finish_here();
    }
    // This runs outside the session again. After the first pass the process-wide slot is empty and
    // the session still holds 4; after the second it is the other way round, with 6 left.
    EXPECT_EQ(session::current_task_start_index(), in_session ? std::optional<std::uint64_t>(6) : std::nullopt);
    EXPECT_EQ(session::find_task_start_index(id), in_session ? std::nullopt : std::optional<std::uint64_t>(4));
  }
  // The second pass leaves 6 in the process-wide slot, which would leak into later tests of the
  // same process.
  session::clear_current_task_start_index();
  session::clear_watched_resources(id);
}

TEST(SidecarPlan, RestoredAndCapturedAgainTheSavedFormIsUnchanged) {
  InSession s;
  record::PlanState saved;
  saved.title = "Ship";
  // The rows cover a condition without the prefix and one that already has it. Both must come back
  // as they were, so the prefix may be neither added to the saved form nor lost from it.
  saved.tasks = {{"Write", "tests pass", true, std::nullopt, std::nullopt},
                 {"Review", "short", false, "branch open", false},  // under 11 bytes, no prefix
                 {"Merge", "Done when: merged", false, std::nullopt, true}};
  saved.current = 1;
  saved.touched_at = 77;
  saved.task_start_index = 5;
  session::restore_plan_state(s.id, saved);
  EXPECT_EQ(session::snapshot_session_plan(s.id), saved);
  // The start index travels inside the saved plan but is looked up separately, so the restore has
  // to set it as well.
  EXPECT_EQ(session::find_task_start_index(s.id), 5u);

  // A saved plan without a start index must clear the 5 from the earlier restore, or the session
  // would keep the index of another state.
  saved.task_start_index.reset();
  session::restore_plan_state(s.id, saved);
  EXPECT_EQ(session::find_task_start_index(s.id), std::nullopt);
  // Restoring nullopt removes the live plan.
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
  // With one task the highest meaningful position is 1, just past the end, so 5 is clamped to 1.
  // Left at 5 it would still lie past the three tasks that exist after the revision, and none of
  // them would be current.
  saved.current = 5;
  session::restore_plan_state(s.id, saved);
  EXPECT_EQ(session::snapshot_session_plan(s.id)->current, 1u);
  // A position at the end means that no task is current, although the plan is still there.
  EXPECT_EQ(session::render_current_task(), std::nullopt);
  ASSERT_EQ(error_of(revise_sidecar_plan("more work", directives(2))), "");
  const auto state = session::snapshot_session_plan(s.id);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->tasks.size(), 3u);
  // The finished task stays at index 0 and the position stays 1, which now points at the first
  // appended task.
  EXPECT_EQ(state->current, 1u);
  EXPECT_FALSE(state->tasks[1].done);
  EXPECT_EQ(session::render_current_task(), (std::pair<std::string, std::string>{"step1", "check 1"}));
}

TEST(SidecarPlan, TheSummaryTextGivesEachTaskItsStatusByPosition) {
  InSession s;
  EXPECT_EQ(session::render_plan_summary(), std::nullopt);
  record::PlanState saved;
  saved.title = "Ship <it>";
  // All three done flags are false, yet the first task is shown as completed: the text goes by
  // position alone. With the position at 1, index 0 is completed, index 1 current and index 2
  // pending, and the printed numbers are one higher.
  saved.tasks = {{"Write", "tests pass", false, std::nullopt, std::nullopt},
                 {"Review", "approved", false, std::nullopt, std::nullopt},
                 {"Merge", "merged", false, std::nullopt, std::nullopt}};
  saved.current = 1;
  session::restore_plan_state(s.id, saved);
  // The title appears unescaped here, unlike the task title in the reminder note for a broken
  // condition. The prefix is added for display, while render_current_task below returns the bare
  // condition.
  EXPECT_EQ(session::render_plan_summary(),
            "Plan: Ship <it>\n"
            "1. [completed] Write \u2014 Done when: tests pass\n"
            "2. [current] Review \u2014 Done when: approved\n"
            "3. [pending] Merge \u2014 Done when: merged\n");
  EXPECT_EQ(session::render_current_task(), (std::pair<std::string, std::string>{"Review", "approved"}));
}

record::PlanState conditioned_plan() {
  record::PlanState saved;
  saved.title = "Ship";
  // The last field has three states: false is broken, true holds, and nullopt has not been
  // checked. A condition is reported when it is false and its task is at or after the position, so
  // with position 1 the deploy task alone qualifies.
  saved.tasks = {{"Passed", "x", false, "old & gone", false},  // before current: not reported
                 {"Deploy <prod>", "live", false, "token > 0 & valid", false},
                 {"Watch", "quiet", false, "alerts on", std::nullopt},  // never checked: not broken
                 {"Close", "closed", false, "ticket open", true}};
  saved.current = 1;
  return saved;
}

TEST(SidecarPlan, ABrokenConditionIsRemindedOnceForItsSet) {
  InSession s;
  auto state = session::attach_session_state(s.id, "m", nullptr);
  auto saved = conditioned_plan();
  session::restore_plan_state(s.id, saved);

  // Switched off, or a client without notes: nothing at all.
  steer_broken_plan_conditions(state, false, true);
  steer_broken_plan_conditions(state, true, false);
  EXPECT_TRUE(s.collector->answer->take().notes.empty());
  // With either flag off the signal must stay unset too, or a revision would be requested without
  // any reminder to explain it.
  EXPECT_EQ(state.data.turn.pending_plan_signal, std::nullopt);

  steer_broken_plan_conditions(state, true, true);
  auto parts = s.collector->answer->take();
  ASSERT_EQ(parts.notes.size(), 1u);
  // The marker is built from the raw title, the task number counted from 1, and the raw condition.
  // The visible text of the note escapes `<`, `>` and `&` instead.
  const std::string marker = broken_conditions_marker({{"Deploy <prod>", 2, "token > 0 & valid"}});
  EXPECT_EQ(parts.notes[0],
            "<pay-attention>\n" + marker +
                "\nA runtime-checked plan assumption is no longer true. The external plan manager will reassess the "
                "unfinished route before work continues. Broken condition(s):\n"
                "- task 2 \"Deploy &lt;prod&gt;\": valid if token &gt; 0 &amp; valid\n"
                "</pay-attention>");
  EXPECT_EQ(parts.notices, std::vector<std::string>{"1 broken plan condition(s) \u2014 plan revision steered"});
  EXPECT_EQ(state.data.turn.pending_plan_signal, record::PlanSignal::reassess);
  EXPECT_TRUE(marker.starts_with("<!-- sentrel:plan_condition_broken:") && marker.ends_with(" -->"));

  // The reminder reached the conversation: the same set is not repeated.
  state.data.messages.push_back(record::Message{.role = "user", .content = "earlier: " + parts.notes[0]});
  // The signal is cleared by hand so that the check below can show that a repeated set does not
  // raise it again.
  state.data.turn.pending_plan_signal.reset();
  steer_broken_plan_conditions(state, true, true);
  EXPECT_TRUE(s.collector->answer->take().notes.empty());
  EXPECT_EQ(state.data.turn.pending_plan_signal, std::nullopt);

  // One more broken condition: a new set and a new reminder listing both.
  saved.tasks[2].valid = false;
  session::restore_plan_state(s.id, saved);
  steer_broken_plan_conditions(state, true, true);
  parts = s.collector->answer->take();
  ASSERT_EQ(parts.notes.size(), 1u);
  // The marker stands for the whole set and not for single tasks. The old one must therefore be
  // absent, even though task 2 is listed again.
  EXPECT_EQ(parts.notes[0].find(marker), std::string::npos);
  EXPECT_NE(parts.notes[0].find("- task 3 \"Watch\": valid if alerts on\n"), std::string::npos);
  EXPECT_NE(parts.notes[0].find("- task 2 "), std::string::npos);
}

TEST(SidecarPlan, TheTurnEndFinishesOnlyAPlanTheTurnOwned) {
  InSession s;
  finalize_plan_at_turn_end({});  // no plan: nothing happens
  EXPECT_EQ(s.answered(), std::nullopt);

  auto saved = conditioned_plan();
  session::restore_plan_state(s.id, saved);
  // The rendered text of the live plan serves as the plan at turn start in each call below, so the
  // other fields decide the outcome.
  const std::string summary = *session::render_plan_summary();
  finalize_plan_at_turn_end({.plan_at_turn_start = summary, .plan_relevant = false});
  EXPECT_TRUE(has_live_plan());
  // A turn that only answered leaves the plan alone even when the plan was relevant to it.
  finalize_plan_at_turn_end({.plan_at_turn_start = summary, .plan_relevant = true, .answer_only = true});
  EXPECT_TRUE(has_live_plan());

  struct Case {
    std::optional<std::string> report;
    std::string summary;
  };
  const Case cases[] = {
      {" Shipped it ", "Shipped it"},
      {std::nullopt, "Specialist reported completion"},
      {" \n ", "Specialist reported completion"},  // a blank report counts as none
  };
  for (const Case& c : cases) {
    // Each pass ends the plan, so it has to be restored for the next one, and the start index set
    // again to show that it is cleared.
    session::restore_plan_state(s.id, saved);
    session::set_plan_task_start_index(s.id, 3);
    // The plan is finished although its position is 1 of 4 tasks and one condition is broken:
    // ownership by the turn decides, not progress.
    finalize_plan_at_turn_end({.plan_at_turn_start = summary, .plan_relevant = true, .final_report = c.report});
    EXPECT_FALSE(has_live_plan());
    EXPECT_EQ(session::find_task_start_index(s.id), std::nullopt);
    // The report is trimmed before it becomes the summary. The fixed text replaces a missing or
    // blank one, since finishing refuses an empty summary.
    EXPECT_EQ(s.answered(), (record::PlanAction{.kind = record::PlanAction::Kind::finish, .summary = c.summary}));
  }
}

}  // namespace
}  // namespace wendro::supervisor
