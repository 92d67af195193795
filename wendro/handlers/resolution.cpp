// The request step: the resolutions of the queued prompts, oldest first,
// folded into the session's gate task, rules and verification policy.
#include <algorithm>
#include <optional>
#include <utility>

#include "lumolib/http/client.hpp"
#include "wendro/core/log.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::handlers {

namespace {

// Counts the rules left after an update; beyond it the front of the list, which holds the oldest,
// is dropped.
constexpr std::size_t kSessionRulesCap = 8;

// What stands in for a resolution that never came: the prompt's own text.
record::ResolvedTask fallback_resolution(const record::SubmittedPrompt& prompt) {
  return session::gate_task_from_request(prompt.text, prompt.plan);
}

// Keeps the order of both lists. Each item is compared with the growing target, so duplicates
// within `from` are also added just once.
template <typename T>
void append_missing(std::vector<T>& into, const std::vector<T>& from) {
  for (const auto& item : from) {
    if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
  }
}

// Revocations run before additions, so a rule named in both ends up at the back of the list as the
// newest. Revoking needs the exact rule text. Adding a rule that is already present does not move
// it, so it keeps its age for the eviction: 7 rules plus 3 new ones make 10, and the first 2 are
// evicted.
void apply_rules_update(std::vector<std::string>& rules, const record::SessionRulesUpdate& update) {
  rules.erase(std::remove_if(rules.begin(), rules.end(),
                             [&](const std::string& rule) {
                               return std::any_of(update.revoke.begin(), update.revoke.end(),
                                                  [&](const record::Revocation& r) { return r.rule == rule; });
                             }),
              rules.end());
  append_missing(rules, update.add);
  if (rules.size() > kSessionRulesCap) {
    const std::size_t evicted = rules.size() - kSessionRulesCap;
    rules.erase(rules.begin(), rules.begin() + static_cast<std::ptrdiff_t>(evicted));
    log::info("Session rules over cap {}: evicting {} oldest", kSessionRulesCap, evicted);
  }
}

// A further prompt of the same turn extends the gate task.
void merge_into_gate_task(record::TurnState& turn, const record::ResolvedTask& resolution) {
  // The caller must have checked that a gate task exists; the optional is dereferenced without a
  // test.
  record::ResolvedTask& task = *turn.gate_task;
  // A prompt that merely asks for an answer keeps the passed tree. A failed classification is
  // treated like new work and clears it.
  if (!resolution.answer_only || resolution.classification_failed) turn.passed_tree.reset();
  // Remembered only while pinned cases exist, to find out below whether the merge changed the
  // conditions those cases were pinned for.
  std::optional<std::vector<std::string>> conditions_before;
  if (turn.evidence.pinned_cases) conditions_before = task.evidence_conditions;
  task.original_request += "\n\n" + resolution.original_request;
  if (!resolution.answer_only && !resolution.classification_failed) {
    switch (resolution.scope) {
      // A follow-up replaces the request and conditions, while a self-contained prompt adds to
      // them. With conditions A, B and a new resolution with B, C, the follow-up leaves B, C and
      // the self-contained prompt A, B, C. An ambiguous one extends the request text and leaves
      // the conditions alone.
      case record::TurnClassification::FollowUp:
        task.scope = record::TurnClassification::FollowUp;
        task.resolved_request = resolution.resolved_request;
        task.evidence_conditions = resolution.evidence_conditions;
        break;
      case record::TurnClassification::SelfContained:
        task.resolved_request += "\n\n" + resolution.resolved_request;
        append_missing(task.evidence_conditions, resolution.evidence_conditions);
        break;
      case record::TurnClassification::Ambiguous:
        task.resolved_request += "\n\n" + resolution.resolved_request;
        break;
    }
    task.answer_only = false;
    // These two flags are sticky: once set by one prompt, a later prompt of the turn cannot clear
    // them. `unnamed_targets` instead takes the latest value.
    task.plan_relevant = task.plan_relevant || resolution.plan_relevant;
    task.forbids_verification = task.forbids_verification || resolution.forbids_verification;
    task.unnamed_targets = resolution.unnamed_targets;
    append_missing(task.context_sources, resolution.context_sources);
    append_missing(task.operational_constraints, resolution.operational_constraints);
    append_missing(task.whole_targets, resolution.whole_targets);
    task.resolution_evidence.insert(task.resolution_evidence.end(), resolution.resolution_evidence.begin(),
                                    resolution.resolution_evidence.end());
  }
  // The vectors are compared in order, so a follow-up that merely reorders the conditions also
  // drops the pinned cases.
  if (conditions_before && *conditions_before != task.evidence_conditions) {
    turn.evidence.pinned_cases.reset();
    turn.evidence.last_noted_cases.clear();
  }
}

// The resolution becomes the gate task of a turn that has none.
void start_gate_task(record::TurnState& turn, record::ResolvedTask resolution) {
  auto& ledger = turn.evidence;
  // Both earlier values are taken out of the ledger whatever the scope, so they can serve one task
  // start at most.
  std::optional<record::StampMap> earlier_tree = std::exchange(ledger.tree_at_earlier_task_start, std::nullopt);
  std::vector<record::Interval> earlier_calls = std::exchange(ledger.earlier_calls_ran, {});
  if (resolution.scope == record::TurnClassification::FollowUp) {
    // The follow-up continues the earlier task, so its starting tree becomes the baseline again
    // and its calls go in front: earlier a, b and current c give a, b, c. Without an earlier tree
    // the present baseline and calls stay.
    if (earlier_tree) {
      ledger.tree_at_task_start = std::move(earlier_tree);
      earlier_calls.insert(earlier_calls.end(), ledger.calls_ran.begin(), ledger.calls_ran.end());
      ledger.calls_ran = std::move(earlier_calls);
    }
  } else {
    ledger.history.clear();
  }
  turn.gate_task = std::move(resolution);
}

void apply_resolution(record::RecordFile& data, record::ResolvedTask resolution, bool single) {
  // Must run before the policy, rules and gate task change below, since it records their state
  // ahead of this resolution. It applies just to the last queued prompt, and only while a kept
  // prompt exists.
  if (single && data.kept_prompt) {
    record::PreviousResolution saved;
    if (data.turn.gate_task) saved.task = *data.turn.gate_task;
    saved.passed_tree = data.turn.passed_tree;
    saved.policy = data.info.verification_policy;
    saved.rules = data.info.session_rules;
    data.previous_resolution = std::move(saved);
  }
  switch (resolution.verification_policy_update) {
    case record::VerificationPolicyUpdate::Forbid:
      data.info.verification_policy = record::VerificationPolicy::Forbidden;
      break;
    case record::VerificationPolicyUpdate::Allow:
      // Allow lifts a prohibition and nothing else; a policy other than Forbidden stays as it is.
      if (data.info.verification_policy == record::VerificationPolicy::Forbidden) {
        data.info.verification_policy = record::VerificationPolicy::Allowed;
      }
      break;
    case record::VerificationPolicyUpdate::Unchanged:
      break;
  }
  // Has to precede the branch below, where the resolution may be moved into the turn.
  apply_rules_update(data.info.session_rules, resolution.session_rules_update);
  if (data.turn.gate_task) {
    merge_into_gate_task(data.turn, resolution);
  } else {
    start_gate_task(data.turn, std::move(resolution));
  }
}

}  // namespace

// Works from the front of the queue and returns at the first prompt that cannot be settled yet, so
// a later resolution is never applied ahead of an earlier one.
void run_request_before(session::LiveSession& session, std::stop_token cancel, RequestStepMode mode) {
  record::RecordFile& data = session.data;
  while (!data.resolutions.empty()) {
    const bool single = data.resolutions.size() == 1;
    const bool joining_open = single && session::open_request_message(session) != nullptr;
    record::SubmittedPrompt& front = data.resolutions.front();

    std::optional<record::ResolvedTask> resolution;
    // Set by an earlier call that parked the result because the prompt was still joining. It is
    // tested before the channel, whose result has already been taken.
    if (front.resolved) {
      resolution = std::exchange(front.resolved, std::nullopt);
    } else if (front.job.channel.valid()) {
      if (mode == RequestStepMode::wait) {
        if (front.job.channel.wait(cancel, resolution) == one_shot::State::pending) return;  // cancelled
      } else {
        if (front.job.channel.state() == one_shot::State::pending) return;  // still running
        resolution = front.job.channel.try_take();
      }
      if (!resolution && lumolib::http::sending_ended().stop_requested()) {
        // The stop ended the job: the prompt stays queued, to be resolved
        // again at the session's next request (after the next start).
        front.job.channel = {};
        // With the mark cleared and the channel empty, a lone prompt waits in the `take_ready`
        // branch below instead of getting the fallback.
        front.classification_started = false;
        return;
      }
      // The job finished without a result, so the prompt's own text stands in and the queue can
      // move on.
      if (!resolution) resolution = fallback_resolution(front);
    } else {
      // Not started yet: a lone prompt waits for its classification to start.
      if (mode == RequestStepMode::take_ready && single && !front.classification_started) return;
      resolution = fallback_resolution(front);
    }

    if (joining_open) {
      // Applied only once the prompt no longer joins the kept message.
      front.resolved = std::move(resolution);
      return;
    }
    // `front` refers to the erased element and must not be used from here on; the resolution was
    // moved into a local, and `single` was computed before the queue shrank.
    data.resolutions.erase(data.resolutions.begin());
    apply_resolution(data, std::move(*resolution), single);
  }
}

}  // namespace wendro::handlers
