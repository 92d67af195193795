// The request step: resolutions of the queued prompts folded into the
// session's gate task, rules and policy, in queue order.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "wendro/handlers/handlers.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::handlers {
namespace {

using namespace std::chrono_literals;

session::LiveSession step_session() { return session::attach_session_state("r1", "m", nullptr); }

record::SubmittedPrompt step_prompt(std::string text, bool started = true) {
  record::SubmittedPrompt p;
  p.text = std::move(text);
  p.plan = "Plan: p";
  p.classification_started = started;
  return p;
}

record::ResolvedTask step_task(std::string request, record::TurnClassification scope,
                               std::vector<std::string> conditions = {}) {
  record::ResolvedTask t;
  t.original_request = request;
  t.resolved_request = "resolved " + request;
  t.scope = scope;
  t.evidence_conditions = std::move(conditions);
  return t;
}

// A queued prompt whose job delivers `task` (or ends without one).
one_shot::Sender<record::ResolvedTask> attach_job(record::SubmittedPrompt& prompt) {
  auto [sender, receiver] = one_shot::channel<record::ResolvedTask>();
  prompt.job.channel = receiver;
  return std::move(sender);
}

TEST(RequestStep, AJobThatEndsWithoutAResultGivesTheFallbackTask) {
  auto s = step_session();
  s.data.resolutions = {step_prompt("do x")};
  { auto sender = attach_job(s.data.resolutions[0]); }  // the job ends empty-handed
  run_request_before(s, {}, RequestStepMode::take_ready);
  EXPECT_TRUE(s.data.resolutions.empty());
  ASSERT_TRUE(s.data.turn.gate_task);
  EXPECT_TRUE(s.data.turn.gate_task->classification_failed);
  EXPECT_EQ(s.data.turn.gate_task->original_request, "do x");
  EXPECT_EQ(s.data.turn.gate_task->resolved_request, "do x");
  EXPECT_EQ(s.data.turn.gate_task->plan_at_turn_start, "Plan: p");
}

TEST(RequestStep, TakeReadyLeavesARunningJobAndWaitModeWaitsForItOrForTheCancel) {
  auto s = step_session();
  s.data.resolutions = {step_prompt("do x")};
  auto sender = attach_job(s.data.resolutions[0]);
  run_request_before(s, {}, RequestStepMode::take_ready);
  EXPECT_EQ(s.data.resolutions.size(), 1u);
  EXPECT_FALSE(s.data.turn.gate_task);

  std::stop_source cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel.request_stop();
  });
  run_request_before(s, cancel.get_token(), RequestStepMode::wait);
  EXPECT_EQ(s.data.resolutions.size(), 1u);  // cancelled: nothing applied
  canceller.join();

  std::jthread job([&] {
    std::this_thread::sleep_for(20ms);
    sender.send(step_task("do x", record::TurnClassification::SelfContained, {"tests pass"}));
  });
  run_request_before(s, {}, RequestStepMode::wait);
  EXPECT_TRUE(s.data.resolutions.empty());
  ASSERT_TRUE(s.data.turn.gate_task);
  EXPECT_FALSE(s.data.turn.gate_task->classification_failed);
  EXPECT_EQ(s.data.turn.gate_task->evidence_conditions, std::vector<std::string>{"tests pass"});
}

TEST(RequestStep, ALonePromptNotStartedWaitsInTakeReadyMode) {
  auto s = step_session();
  s.data.resolutions = {step_prompt("do x", false)};
  run_request_before(s, {}, RequestStepMode::take_ready);
  EXPECT_EQ(s.data.resolutions.size(), 1u);
  // In front of another prompt it falls back at once; the one left alone waits again.
  s.data.resolutions.insert(s.data.resolutions.begin(), step_prompt("first", false));
  run_request_before(s, {}, RequestStepMode::take_ready);
  ASSERT_EQ(s.data.resolutions.size(), 1u);
  EXPECT_EQ(s.data.resolutions[0].text, "do x");
  EXPECT_EQ(s.data.turn.gate_task->original_request, "first");
  // The wait mode does not wait for a classification that never started.
  run_request_before(s, {}, RequestStepMode::wait);
  EXPECT_TRUE(s.data.resolutions.empty());
  EXPECT_EQ(s.data.turn.gate_task->original_request, "first\n\ndo x");
}

TEST(RequestStep, RulesAndPolicyFollowTheUpdates) {
  auto s = step_session();
  s.data.info.session_rules = {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"};
  auto task = step_task("x", record::TurnClassification::SelfContained);
  task.session_rules_update.revoke = {{"r2", "user said so"}};
  task.session_rules_update.add = {"r3", "r9", "r10"};
  task.verification_policy_update = record::VerificationPolicyUpdate::Allow;
  s.data.resolutions = {step_prompt("x")};
  s.data.resolutions[0].resolved = task;
  run_request_before(s, {}, RequestStepMode::take_ready);
  EXPECT_EQ(s.data.info.session_rules, (std::vector<std::string>{"r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}));
  EXPECT_EQ(s.data.info.verification_policy, record::VerificationPolicy::Unspecified);

  for (auto [update, from, to] : {std::tuple{record::VerificationPolicyUpdate::Allow, record::VerificationPolicy::Forbidden,
                                             record::VerificationPolicy::Allowed},
                                  std::tuple{record::VerificationPolicyUpdate::Forbid,
                                             record::VerificationPolicy::Allowed, record::VerificationPolicy::Forbidden},
                                  std::tuple{record::VerificationPolicyUpdate::Unchanged,
                                             record::VerificationPolicy::Forbidden,
                                             record::VerificationPolicy::Forbidden}}) {
    s.data.info.verification_policy = from;
    task.verification_policy_update = update;
    s.data.resolutions = {step_prompt("x")};
    s.data.resolutions[0].resolved = task;
    run_request_before(s, {}, RequestStepMode::take_ready);
    EXPECT_EQ(s.data.info.verification_policy, to);
  }
}

TEST(RequestStep, AFurtherPromptExtendsTheGateTaskByItsScope) {
  auto merged = [](record::ResolvedTask further, bool pinned = false) {
    auto s = step_session();
    s.data.turn.gate_task = step_task("first", record::TurnClassification::SelfContained, {"c1"});
    s.data.turn.passed_tree = 4;
    if (pinned) {
      s.data.turn.evidence.pinned_cases = std::vector<record::NumberedText>{{1, "case"}};
      s.data.turn.evidence.last_noted_cases = {{1, "case"}};
    }
    s.data.resolutions = {step_prompt("x")};
    s.data.resolutions[0].resolved = std::move(further);
    run_request_before(s, {}, RequestStepMode::take_ready);
    return s;
  };
  auto follow = merged(step_task("second", record::TurnClassification::FollowUp, {"c2"}));
  EXPECT_EQ(follow.data.turn.gate_task->original_request, "first\n\nsecond");
  EXPECT_EQ(follow.data.turn.gate_task->resolved_request, "resolved second");
  EXPECT_EQ(follow.data.turn.gate_task->scope, record::TurnClassification::FollowUp);
  EXPECT_EQ(follow.data.turn.gate_task->evidence_conditions, std::vector<std::string>{"c2"});
  EXPECT_FALSE(follow.data.turn.passed_tree);

  auto self = merged(step_task("second", record::TurnClassification::SelfContained, {"c1", "c2"}), true);
  EXPECT_EQ(self.data.turn.gate_task->resolved_request, "resolved first\n\nresolved second");
  EXPECT_EQ(self.data.turn.gate_task->evidence_conditions, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_FALSE(self.data.turn.evidence.pinned_cases);  // a new condition clears the pinned cases
  EXPECT_TRUE(self.data.turn.evidence.last_noted_cases.empty());

  auto same = merged(step_task("second", record::TurnClassification::Ambiguous, {"c9"}), true);
  EXPECT_EQ(same.data.turn.gate_task->resolved_request, "resolved first\n\nresolved second");
  EXPECT_EQ(same.data.turn.gate_task->evidence_conditions, std::vector<std::string>{"c1"});
  EXPECT_TRUE(same.data.turn.evidence.pinned_cases);

  auto answer = step_task("what is x?", record::TurnClassification::FollowUp, {"c5"});
  answer.answer_only = true;
  auto kept = merged(answer);
  EXPECT_EQ(kept.data.turn.gate_task->original_request, "first\n\nwhat is x?");
  EXPECT_EQ(kept.data.turn.gate_task->resolved_request, "resolved first");
  EXPECT_EQ(kept.data.turn.gate_task->evidence_conditions, std::vector<std::string>{"c1"});
  EXPECT_EQ(kept.data.turn.passed_tree, std::optional<std::uint64_t>(4));
}

TEST(RequestStep, AFollowUpResolutionTakesTheEarlierTaskStart) {
  auto s = step_session();
  s.data.turn.evidence.tree_at_earlier_task_start = record::StampMap{{"a", 1}};
  s.data.turn.evidence.earlier_calls_ran = {{1, 2}};
  s.data.turn.evidence.calls_ran = {{3, 4}};
  s.data.resolutions = {step_prompt("x")};
  s.data.resolutions[0].resolved = step_task("x", record::TurnClassification::FollowUp);
  run_request_before(s, {}, RequestStepMode::take_ready);
  const auto& ledger = s.data.turn.evidence;
  EXPECT_EQ(ledger.tree_at_task_start, std::optional<record::StampMap>(record::StampMap{{"a", 1}}));
  EXPECT_EQ(ledger.calls_ran, (std::vector<record::Interval>{{1, 2}, {3, 4}}));
  EXPECT_FALSE(ledger.tree_at_earlier_task_start);
  EXPECT_TRUE(ledger.earlier_calls_ran.empty());
}

TEST(RequestStep, AJoiningPromptOnTheKeptMessageKeepsItsResolution) {
  auto s = step_session();
  record::Message kept;
  kept.role = "user";
  kept.content = "x";
  s.data.messages = {kept};
  s.data.kept_prompt = 0;
  s.data.resolutions = {step_prompt("x")};
  s.data.resolutions[0].joining = true;
  { auto sender = attach_job(s.data.resolutions[0]); }
  run_request_before(s, {}, RequestStepMode::take_ready);
  ASSERT_EQ(s.data.resolutions.size(), 1u);
  ASSERT_TRUE(s.data.resolutions[0].resolved);
  EXPECT_TRUE(s.data.resolutions[0].resolved->classification_failed);
  EXPECT_FALSE(s.data.turn.gate_task);

  // Once the prompt no longer joins, the stored resolution is applied and the
  // state before it is saved while the kept prompt lives.
  s.data.resolutions[0].joining = false;
  s.data.info.session_rules = {"before"};
  run_request_before(s, {}, RequestStepMode::take_ready);
  EXPECT_TRUE(s.data.resolutions.empty());
  ASSERT_TRUE(s.data.previous_resolution);
  EXPECT_FALSE(s.data.previous_resolution->task);
  EXPECT_EQ(s.data.previous_resolution->rules, std::vector<std::string>{"before"});
  EXPECT_TRUE(s.data.turn.gate_task);
}

}  // namespace
}  // namespace wendro::handlers
