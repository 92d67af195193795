/*
 * Turns one user turn into a ResolvedTask, using the main model to classify it first. A blank turn
 * or a failed first call yields the literal request, marked as unclassified. Otherwise the verdict
 * is checked against the input and then decides the path: a self-contained turn is filled in from
 * the verdict, while a context-dependent one goes through the follow-up steps in a fixed order.
 */
#include "wendro/supervisor/resolve/resolve_turn.hpp"

#include <algorithm>
#include <cstdint>

#include "wendro/accounting/accounting.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/resolve/classifier.hpp"
#include "wendro/supervisor/resolve/follow_up.hpp"
#include "wendro/supervisor/resolve/log_lines.hpp"
#include "wendro/supervisor/resolve/model_calls.hpp"
#include "wendro/supervisor/resolve/prompts.hpp"

namespace wendro::supervisor::resolve {

namespace {

// The classifier's verdict after the first attempt and, when its reply is
// unusable, one retry with twice the output budget.
std::optional<ClassifierVerdict> classify_turn(const ResolveCalls& calls, const ResolutionInput& input) {
  const std::string payload = classifier_payload(input);
  auto reply = calls.ask(kClassifierPrompt, payload);
  if (!reply) {
    resolve_debug("Task dependency classifier failed, using literal request: " + reply.error().to_string());
    // Only a failed first call returns nothing, which makes the caller fall back to the literal
    // task. A reply that arrives but can't be parsed goes on to the retry.
    return std::nullopt;
  }
  if (auto verdict = parse_classifier_reply(*reply)) return verdict;

  resolve_info("Classifier response unusable; retrying once with doubled output budget");
  // Doubling in 64 bits avoids wrap-around before the clamp: a limit of 3,000,000,000 doubles to
  // 6,000,000,000 and is sent as 4,294,967,295.
  const std::uint64_t doubled = std::uint64_t{calls.profile_max_tokens()} * 2;
  auto retry = calls.ask(kClassifierPrompt, payload + std::string(kClassifierRetrySuffix),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, UINT32_MAX)));
  if (!retry) {
    resolve_debug("Classifier retry unavailable: " + retry.error().to_string());
    // A failed retry still yields a verdict, so the caller continues with the check and the scope
    // branch instead of the literal task.
    return fail_open_verdict();
  }
  if (auto verdict = parse_classifier_reply(*retry)) return verdict;
  resolve_info("Classifier retry still unusable; conditions checklist lost (fail-open)");
  return fail_open_verdict();
}

}  // namespace

record::ResolvedTask self_contained_task(std::string request) {
  record::ResolvedTask task;
  // This has to copy, because the next line moves the string away.
  task.original_request = request;
  task.resolved_request = std::move(request);
  return task;
}

record::ResolvedTask literal_resolved_task(std::string request, std::string plan) {
  record::ResolvedTask task = self_contained_task(std::move(request));
  task.plan_at_turn_start = std::move(plan);
  task.classification_failed = true;
  return task;
}

record::ResolvedTask resolve_user_turn(const ResolutionInput& input, const config::LoadedConfig& config,
                                       std::stop_token cancel) {
  // The handle stays in a local because the call below works through a reference to what it points
  // to.
  auto services = chat::chat_services();
  return resolve_user_turn(input, config, std::move(cancel), *services);
}

record::ResolvedTask resolve_user_turn(const ResolutionInput& input, const config::LoadedConfig& config,
                                       std::stop_token cancel, const chat::ChatServices& services) {
  // Opened before the first return so that the interval covers every path, including a blank turn
  // that asks no model.
  accounting::MechanicInterval interval = accounting::open_mechanic_interval(accounting::Mechanic::resolve);
  if (utf8::is_blank(input.current_user_request)) {
    return literal_resolved_task(input.current_user_request, input.active_plan);
  }
  // Holds references to config and services, so it must not outlive this call.
  const ResolveCalls calls{config, services, std::move(cancel)};
  auto classified = classify_turn(calls, input);
  if (!classified) return literal_resolved_task(input.current_user_request, input.active_plan);
  // Both branches below read the checked verdict; the raw one has been moved from.
  const ClassifierVerdict verdict = check_verdict_against_request(std::move(*classified), input);

  if (!verdict.context_dependent) {
    record::ResolvedTask task = self_contained_task(input.current_user_request);
    task.plan_at_turn_start = input.active_plan;
    task.classification_failed = verdict.classification_failed;
    task.forbids_verification = verdict.forbids_verification;
    task.answer_only = verdict.answer_only;
    task.verification_policy_update = verdict.verification_policy_update;
    task.evidence_conditions = verdict.evidence_conditions;
    task.operational_constraints = verdict.operational_constraints;
    task.whole_targets = verdict.whole_targets;
    task.unnamed_targets = verdict.unnamed_targets;
    task.session_rules_update = {verdict.session_rules_add, verdict.session_rules_revoke};
    return task;
  }

  // The order matters: the statement check takes over the resolved task and returns its
  // replacement, and the last step then completes that one in place, the only step here given the
  // verdict.
  record::ResolvedTask task = resolve_follow_up(calls, input);
  task = check_taken_up_statements(calls, input, std::move(task));
  finish_follow_up_task(calls, input, verdict, task);
  return task;
}

}  // namespace wendro::supervisor::resolve
