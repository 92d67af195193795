// The turn-end job and its send-back steps on a live session in memory.
#include <gtest/gtest.h>

#include <set>
#include <stop_token>

#include "tests/support/harness.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/send_back.hpp"
#include "wendro/handlers/turn_end_steps.hpp"

namespace wendro::handlers {
namespace {

using record::ProgressState;

// Holds one session in the state where the nudge is given: gate on, "continue" accepted, a user
// request open and a "progressing" status. A test changes the few fields it is about and calls
// run(); what it did not change cannot be the cause of a different result. The members are built
// in the order written, so the data folder is set in the environment before the session is
// attached.
struct TurnEndFixture {
  // The gate's check records go to the activity log of a data folder of the test's own.
  wendro::testing::TempDir root;
  wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root / "data").string()}};
  session::LiveSession session = session::attach_session_state("te-1", "test:model", nullptr);
  config::LoadedConfig config;
  hooks::TurnEndParams params;
  std::optional<record::Status> status;

  TurnEndFixture() {
    config.gate.enabled = true;
    session.data.allowed_effects["turn.end"] = {"continue", "notice"};
    session.data.open_user_request = true;
    params.answers = {"working on it"};
    status = record::Status{.state = "progressing"};
  }
  // Works on the fixture's own session, so a second call acts as another turn end without a new
  // prompt in between, with the counts and answers left by the first.
  hooks::HookAnswer run(std::stop_token cancel = {}) {
    return run_turn_end_job(params, status, session, config, cancel);
  }
};

TEST(TurnEndJob, NudgesTwiceThenGoesOnToTheGate) {
  TurnEndFixture f;
  for (int round = 1; round <= 2; ++round) {
    const hooks::HookAnswer answer = f.run();
    ASSERT_EQ(answer.continue_, std::string(kUnfinishedHandbackNote)) << round;
    EXPECT_EQ(f.session.data.turn.nudge_iterations, round);
    // A nudged turn leaves no self-report and keeps the request open, because the agent is
    // expected to go on with the same task.
    EXPECT_FALSE(f.session.data.turn.last_self_report);
    EXPECT_EQ(f.session.data.open_user_request, true);
  }
  // The count is already 2, so the same "progressing" status now goes to the gate instead of a
  // third nudge.
  const hooks::HookAnswer third = f.run();
  EXPECT_FALSE(third.continue_);
  EXPECT_EQ(f.session.data.turn.nudge_iterations, 2);
  // The gate let the turn pass: the request is closed, and the next stop
  // without a new prompt gets the empty answer and changes nothing.
  EXPECT_EQ(f.session.data.open_user_request, false);
  // Copies the whole record, so a change to any compared field by the next run fails the test, not
  // only a change to the request or the count.
  const record::RecordFile before = f.session.data;
  EXPECT_TRUE(f.run().empty());
  EXPECT_EQ(f.session.data, before);
}

// Each case breaks or varies one condition of the fixture, so a failure names the condition that
// went wrong.
TEST(TurnEndJob, TheNudgeNeedsEveryCondition) {
  struct Case {
    const char* name;
    void (*change)(TurnEndFixture&);
    bool nudged;
  };
  // The first three cases are still nudged: "exploring" counts as unfinished just like
  // "progressing", and a turn that was stopped is not exempt. The others each remove one thing the
  // nudge depends on.
  const Case cases[] = {
      {"all hold", [](TurnEndFixture&) {}, true},
      {"exploring", [](TurnEndFixture& f) { f.status->state = "exploring"; }, true},
      {"stopped", [](TurnEndFixture& f) { f.params.stopped = "user"; }, true},
      {"pending async work", [](TurnEndFixture& f) { f.params.pending_async = true; }, false},
      {"interactive", [](TurnEndFixture& f) { f.session.data.interactive = true; }, false},
      {"need_input", [](TurnEndFixture& f) { f.status->state = "need_input"; }, false},
      {"done", [](TurnEndFixture& f) { f.status->state = "done"; }, false},
      {"no status line", [](TurnEndFixture& f) { f.status.reset(); }, false},
      {"gate off", [](TurnEndFixture& f) { f.config.gate.enabled = false; }, false},
      {"supervisor off", [](TurnEndFixture& f) { f.config.supervisor.enabled = false; }, false},
      {"continue not accepted", [](TurnEndFixture& f) { f.session.data.allowed_effects["turn.end"] = {"notice"}; },
       false},
      {"continue only elsewhere",
       [](TurnEndFixture& f) {
         // Accepted effects are looked up per event: "continue" under tool.after does not allow it
         // at turn.end.
         f.session.data.allowed_effects.erase("turn.end");
         f.session.data.allowed_effects["tool.after"] = {"continue"};
       },
       false},
      {"system turn", [](TurnEndFixture& f) { f.params.turn = hooks::TurnKind::system; }, false},
      {"two nudges already", [](TurnEndFixture& f) { f.session.data.turn.nudge_iterations = 2; }, false},
  };
  for (const Case& c : cases) {
    TurnEndFixture f;
    c.change(f);
    // Read after the change, since the last case starts with 2 nudges. There 2 must stay 2, while
    // a nudged case goes from 0 to 1.
    const std::uint8_t before = f.session.data.turn.nudge_iterations;
    const hooks::HookAnswer answer = f.run();
    EXPECT_EQ(answer.continue_.has_value(), c.nudged) << c.name;
    EXPECT_EQ(f.session.data.turn.nudge_iterations, before + (c.nudged ? 1 : 0)) << c.name;
  }
}

// Asynchronous work puts the check off rather than skipping it: the turn stays eligible for the
// gate, is marked deferred, and its evidence notes that work goes on outside the recorded calls.
TEST(TurnEndJob, PendingWorkDefersTheCheck) {
  TurnEndFixture f;
  f.params.pending_async = true;
  const hooks::HookAnswer answer = f.run();
  EXPECT_TRUE(answer.notice.empty());  // no summary for a deferred turn
  EXPECT_TRUE(f.session.data.turn.gate_deferred);
  EXPECT_TRUE(f.session.data.turn.evidence.works_outside_calls);
  EXPECT_TRUE(f.session.data.turn.completion_gate_eligible);
  EXPECT_EQ(f.session.data.open_user_request, true);  // the gate was not armed: the request stays open
}

TEST(TurnEndJob, ASystemTurnOnlyKeepsTheBooks) {
  TurnEndFixture f;
  f.params.turn = hooks::TurnKind::system;
  // With no open user request, the answers of a system turn replace the old ones, here "old" by
  // "working on it", and its state is still recorded as the last self-report. It does not become
  // eligible for the gate.
  f.session.data.open_user_request = false;
  f.session.data.turn.turn_answers = {"old"};
  EXPECT_TRUE(f.run().empty());
  EXPECT_FALSE(f.session.data.turn.completion_gate_eligible);
  EXPECT_EQ(f.session.data.open_user_request, false);
  EXPECT_EQ(f.session.data.turn.turn_answers, f.params.answers);
  EXPECT_EQ(f.session.data.turn.last_self_report, ProgressState::progressing);

  // While a user request is open, its answers stay.
  f.session.data.open_user_request = true;
  // The stored answers belong to the open request, so a system turn in between must neither
  // overwrite them nor close it.
  f.session.data.turn.turn_answers = {"kept"};
  f.run();
  EXPECT_EQ(f.session.data.turn.turn_answers, std::vector<std::string>{"kept"});
  EXPECT_EQ(f.session.data.open_user_request, true);
}

TEST(TurnEndJob, AnswersThatDoNotContinueMoveToThePriorAnswers) {
  struct Case {
    std::vector<std::string> kept, answers, prior;
  };
  // The kept answers continue when the new list begins with all of them: {a} then {a, b} leaves
  // the prior answers empty. {a, b} then {a, c} differs at the second item, and {a, b} then {a} is
  // shorter, so both move the old list to the prior answers.
  const Case cases[] = {
      {{"a", "b"}, {"a", "b"}, {}},
      {{"a"}, {"a", "b"}, {}},
      {{}, {"x"}, {}},
      {{"a", "b"}, {"a", "c"}, {"a", "b"}},
      {{"a", "b"}, {"a"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    TurnEndFixture f;
    // "done" keeps the nudge out of the way, so the run goes past it to the handling of the
    // answers.
    f.status->state = "done";
    f.session.data.prior_answers = {};
    f.session.data.turn.turn_answers = c.kept;
    f.params.answers = c.answers;
    f.run();
    EXPECT_EQ(f.session.data.prior_answers, c.prior);
    EXPECT_EQ(f.session.data.turn.turn_answers, c.answers);
  }
}

TEST(TurnEndJob, ThirdGateRoundIsNotArmedAndKeepsTheRequestOpen) {
  TurnEndFixture f;
  f.status->state = "done";
  // With three gate rounds on record the gate is not armed again. The agent is not sent back, but
  // the request stays open because no check has passed it.
  f.session.data.turn.gate_iterations = 3;
  EXPECT_FALSE(f.run().continue_);
  EXPECT_EQ(f.session.data.open_user_request, true);

  TurnEndFixture stopped;
  stopped.status->state = "done";
  // A stopped turn that says "done" is not taken as finished work either, so its request remains
  // open.
  stopped.params.stopped = "interrupted";
  stopped.run();
  EXPECT_EQ(stopped.session.data.open_user_request, true);
}

TEST(TurnEndJob, ACancelledRequestStopsAtTheNextCheck) {
  TurnEndFixture f;
  f.session.data.parent_session_id = "parent";
  f.params.tree = "7";
  std::stop_source source;
  // The stop is requested before the job starts. The fixture would otherwise be nudged, so the
  // empty answer and the count of 0 show that the job left before that step.
  source.request_stop();
  const hooks::HookAnswer answer = f.run(source.get_token());
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(f.session.data.turn.nudge_iterations, 0);
  EXPECT_EQ(f.session.data.open_user_request, true);
}

TEST(TurnEndJob, AChildSessionLearnsWhetherItsWorkNeedsVerification) {
  struct Case {
    const char* name;
    bool dirty;
    std::optional<std::uint64_t> verified_fp;
    std::optional<std::string> tree;
    bool gate;
    std::optional<bool> verified;
  };
  // A session without changes counts as verified. One with changes needs the current tree to equal
  // the verified fingerprint: "12" reads as 12 and matches, "13" does not, and "twelve" is no
  // number and so gives false. With the gate off there is no value at all.
  const Case cases[] = {
      {"nothing changed", false, std::nullopt, "12", true, true},
      {"changed, tree verified before", true, 12, "12", true, true},
      {"changed, another tree", true, 12, "13", true, false},
      {"changed, unreadable tree", true, 12, "twelve", true, false},
      {"gate off", true, std::nullopt, "12", false, std::nullopt},
  };
  for (const Case& c : cases) {
    TurnEndFixture f;
    f.status->state = "done";
    f.session.data.parent_session_id = "parent";
    f.session.data.turn.detectors.agent_dirty = c.dirty;
    f.session.data.turn.detectors.verified_fp = c.verified_fp;
    f.params.tree = c.tree;
    f.config.gate.enabled = c.gate;
    // Compares the optionals themselves, so a missing flag and a false one are told apart.
    EXPECT_EQ(f.run().verified, c.verified) << c.name;
  }
  TurnEndFixture top;  // a session with no parent gets no flag
  top.status->state = "done";
  top.params.tree = "12";
  EXPECT_FALSE(top.run().verified);
}

TEST(TurnEndJob, TheSummaryCountsOnlyThisTurn) {
  TurnEndFixture f;
  f.status->state = "done";
  auto& gate = f.session.data.info.supervisor_accounting.kinds[record::CallKind::gate].outcome;
  // The accounting runs over the whole session, so the values at the turn's start are subtracted:
  // 3 - 1 gives 2 send-backs and 1 - 1 gives 0 fixes. That is why the line says "2 times" and does
  // not add that it was fixed.
  gate[record::MechanicOutcome::sent_back] = 3;
  gate[record::MechanicOutcome::fixed] = 1;
  f.session.data.turn.turn_start_benefits.sent_back = 1;
  f.session.data.turn.turn_start_benefits.fixed = 1;
  EXPECT_EQ(f.run().notice, std::vector<std::string>{"Wendro: sent the agent back 2 times on an unfinished \"done\""});

  TurnEndFixture quiet;  // nothing new this turn, or no "notice" accepted: no line
  quiet.status->state = "done";
  EXPECT_TRUE(quiet.run().notice.empty());
  TurnEndFixture refused;
  refused.status->state = "done";
  // The four blocked calls below are new in this turn and would make a line, but "notice" is not
  // among the accepted effects, so none is given.
  refused.session.data.allowed_effects["turn.end"] = {"continue"};
  refused.session.data.info.supervisor_accounting.kinds[record::CallKind::authorize]
      .outcome[record::MechanicOutcome::blocked] = 4;
  EXPECT_TRUE(refused.run().notice.empty());
}

TEST(TurnEndJob, TheGateTaskFallsBackToTheLastUserRequest) {
  TurnEndFixture f;
  f.status->state = "done";
  // The search for the task has to pass over two messages: the last one is the assistant's, and
  // the one before has the user role but holds only a system note.
  f.session.data.messages = {{.role = "user", .content = "fix the parser"},
                             {.role = "user", .content = "<system-note>\nnot a request\n</system-note>"},
                             {.role = "assistant", .content = "done"}};
  f.run();
  // Asserted, not expected, because the lines below read through the optional.
  ASSERT_TRUE(f.session.data.turn.gate_task);
  EXPECT_EQ(f.session.data.turn.gate_task->original_request, "fix the parser");
  EXPECT_EQ(f.session.data.turn.gate_task->resolved_request, "fix the parser");
  // Marks that the request was taken over as it stands, which is also why the original and the
  // resolved text are equal.
  EXPECT_TRUE(f.session.data.turn.gate_task->classification_failed);
}

// A turn the agent ended without an answer: the lessons it said it used are
// credited at once by the turn's reward, with generated behaviours off too,
// and the turn's shown lessons are taken so that no later turn counts them.
TEST(TurnEndGrading, ATurnWithoutAnAnswerCreditsTheLessonsItUsed) {
  const wendro::testing::TempDir root;
  const wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root / "data").string()}};
  struct Case {
    const char* name;
    std::set<std::string> used;
    double reward;
    std::uint64_t positive, negative;
  };
  // The sign of the reward decides the side of the credit: 1.0 adds one positive, -1.0 one
  // negative. With no used lesson, even a reward of 1.0 credits nothing.
  const Case cases[] = {
      {"passed", {"L1"}, 1.0, 1, 0},
      {"failed", {"L1"}, -1.0, 0, 1},
      {"nothing used", {}, 1.0, 0, 0},
  };
  for (const Case& c : cases) {
    session::LiveSession session = session::attach_session_state("tg-1", "test:model", nullptr);
    // Two lessons are shown but at most L1 is used, so a count of 1 proves that merely being shown
    // earns L2 no credit.
    session.data.turn.recalled_refs = {{"L1", "Run the tests first.", "dev", "api"}, {"L2", "Keep it short.", "dev", "api"}};
    session.data.turn.used_memory_ids = c.used;
    config::LoadedConfig config;
    config.gate.enabled = true;
    grade_turn_for_evolution(session, config, 1, c.reward, {});
    const record::LearningSessionStats& stats = session.data.info.learning_stats;
    EXPECT_EQ(stats.used, c.used.size()) << c.name;
    EXPECT_EQ(stats.credit_positive, c.positive) << c.name;
    EXPECT_EQ(stats.credit_negative, c.negative) << c.name;
    // Both sets are emptied in every case, also when nothing was credited; otherwise the next turn
    // would count the same lessons again.
    EXPECT_TRUE(session.data.turn.recalled_refs.empty()) << c.name;
    EXPECT_TRUE(session.data.turn.used_memory_ids.empty()) << c.name;
  }
}

}  // namespace
}  // namespace wendro::handlers
