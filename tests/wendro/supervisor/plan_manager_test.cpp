// The plan manager's checks before any model is asked: which signals are
// consumed without a consultation, and what each of them counts.
#include "wendro/supervisor/plan/plan_manager.hpp"

#include <gtest/gtest.h>

#include "tests/wendro/accounting/support.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/supervisor/sidecar_plan.hpp"

namespace wendro::supervisor::plan {
namespace {

using record::PlanSignal;

// Settles the session's accounting and reads the skips counted for plan calls. Both maps hold only
// what was counted, so a missing kind or outcome reads as 0.
std::uint64_t plan_skips(const std::string& id) {
  const auto settled = accounting::test::settle(id).accounting;
  const auto kind = settled.kinds.find(record::CallKind::plan);
  if (kind == settled.kinds.end()) return 0;
  const auto skips = kind->second.outcome.find(record::MechanicOutcome::skips);
  return skips == kind->second.outcome.end() ? 0 : skips->second;
}

TEST(PlanManagerChecks, SignalsConsumedWithoutAConsultation) {
  // The defaults describe an ordinary turn that is consumed with one skip. A row has to spell out
  // the fields only up to the last one that differs, since aggregate initialisation goes by
  // position.
  struct Case {
    const char* name;
    std::optional<PlanSignal> signal;
    bool plan_enabled = true;
    bool latched = false;
    bool evaluated = false;
    bool eligible = true;
    bool answer_only = false;
    bool live_plan = false;
    std::uint64_t skips = 1;
    bool evaluated_after = false;
  };
  // A missing signal and a switched-off plan count no skip; the other rows count one. Only a
  // request can leave plan_evaluated set, as for system-managed and answer-only turns. A request
  // refused because a plan is live leaves it false, as do phase_complete and reassess without a
  // plan.
  const Case cases[] = {
      {"no signal", std::nullopt, true, false, false, true, false, false, 0},
      {"plan switched off", PlanSignal::request, false, false, false, true, false, false, 0},
      {"latched turn", PlanSignal::phase_complete, true, true, false, true, false, true, 1},
      {"second request of the turn", PlanSignal::request, true, false, true, true, false, false, 1, true},
      {"request while a plan is live", PlanSignal::request, true, false, false, true, false, true, 1},
      {"system-managed turn", PlanSignal::request, true, false, false, false, false, false, 1, true},
      {"answer-only turn", PlanSignal::request, true, false, false, true, true, false, 1, true},
      {"phase complete without a plan", PlanSignal::phase_complete, true, false, false, true, false, false, 1},
      {"reassess without a plan", PlanSignal::reassess, true, false, false, true, false, false, 1},
  };
  for (const Case& c : cases) {
    // A new session id for each row keeps the skip count and the live plan of one row out of the
    // next.
    const std::string id = accounting::test::fresh_session_id("plan-checks");
    session::SessionIdScope scope(id);
    session::LiveSession live;
    live.id = id;
    record::TurnState& turn = live.data.turn;
    turn.pending_plan_signal = c.signal;
    turn.planner_failed = c.latched;
    turn.plan_evaluated = c.evaluated;
    turn.completion_gate_eligible = c.eligible;
    if (c.answer_only) {
      record::ResolvedTask task;
      task.answer_only = true;
      turn.gate_task = task;
    }
    if (c.live_plan) {
      // The call names no session, so it has to come after the scope above has been opened. ASSERT
      // ends the test here, because the row means nothing without its plan.
      ASSERT_TRUE(start_sidecar_plan("P", {{"a", "b"}, {"c", "d"}}));
    }
    config::LoadedConfig config;
    config.plan.enabled = c.plan_enabled;

    EXPECT_EQ(run_plan_manager(live, config, {}), std::nullopt) << c.name;
    // turn refers into live, so these lines see what the call changed. The signal must be gone
    // even where no skip was counted, as in the row with the plan switched off.
    EXPECT_FALSE(turn.pending_plan_signal) << c.name;
    EXPECT_EQ(plan_skips(id), c.skips) << c.name;
    EXPECT_EQ(turn.plan_evaluated, c.evaluated_after) << c.name;
    // None of these checks may set or clear the latch; it keeps the value the row gave it.
    EXPECT_EQ(turn.planner_failed, c.latched) << c.name;
    session::clear_watched_resources(id);
  }
}

}  // namespace
}  // namespace wendro::supervisor::plan
