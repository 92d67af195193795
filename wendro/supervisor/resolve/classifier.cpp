/*
 * Builds the classifier's JSON message, reads the reply into a verdict, and strips from that
 * verdict what the user's text does not back. parse_classifier_reply judges only the form of a
 * reply, so its verdict still holds unverified model text until check_verdict_against_request has
 * compared it with the request. That check leaves the evidence conditions and the boolean flags as
 * they were parsed.
 */
#include "wendro/supervisor/resolve/classifier.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/resolve/log_lines.hpp"
#include "wendro/supervisor/resolve/normalize.hpp"
#include "wendro/supervisor/rule_checks/call_paths.hpp"
#include "wendro/core/ascii.hpp"

namespace wendro::supervisor::resolve {

namespace {

constexpr std::size_t kConstraintChars = 120;
constexpr std::size_t kConstraintCount = 4;
constexpr std::size_t kRuleChars = 200;
constexpr std::size_t kRuleCount = 8;
constexpr std::size_t kPolicyEvidenceChars = 500;
constexpr std::size_t kRevocationEvidenceChars = 200;
constexpr std::size_t kUnnamedTargetCount = 3;

// Case-sensitive and byte for byte. An empty item would be found in every text, so callers drop
// blank items first.
bool occurs_in(std::string_view text, std::string_view item) { return text.find(item) != std::string_view::npos; }

// In order: trimmed items of at most `max_chars` characters that occur in
// the request and repeat no kept item exactly; at most `max_count`.
std::vector<std::string> collect_occurring(std::string_view request, const std::vector<std::string>& items,
                                           std::size_t max_chars, std::size_t max_count) {
  std::vector<std::string> kept;
  for (const std::string& item : trim_items(items)) {
    if (kept.size() >= max_count) break;
    // Length is counted in Unicode scalars, not bytes. An item that is too long is skipped rather
    // than cut, since a shortened rule or constraint could mean something else, and it takes up
    // none of the max_count places.
    if (utf8::count_scalars(item) > max_chars || !occurs_in(request, item)) continue;
    if (std::find(kept.begin(), kept.end(), item) != kept.end()) continue;
    kept.push_back(item);
  }
  return kept;
}

// A policy change needs a verbatim quote of 1 to 500 characters. Earlier user turns can supply it
// only while the policy is unspecified; once a policy is set, the quote must come from the current
// request, so an old sentence cannot change it again.
bool policy_evidence_holds(const ClassifierVerdict& verdict, const ResolutionInput& input) {
  const std::string_view evidence = utf8::trim_space(verdict.verification_policy_evidence);
  if (evidence.empty() || utf8::count_scalars(evidence) > kPolicyEvidenceChars) return false;
  if (occurs_in(input.current_user_request, evidence)) return true;
  if (input.verification_policy != record::VerificationPolicy::Unspecified) return false;
  return std::any_of(input.recent_user_policy_context.begin(), input.recent_user_policy_context.end(),
                     [&](const std::string& turn) { return occurs_in(turn, evidence); });
}

// A revocation must name an existing session rule exactly, apart from outer whitespace, and quote
// the current request. For a rule named twice the first valid entry wins; a rejected entry does
// not block a later valid one for the same rule.
std::vector<record::Revocation> checked_revocations(const std::vector<record::Revocation>& revocations,
                                                    const ResolutionInput& input) {
  std::vector<record::Revocation> kept;
  for (const record::Revocation& revocation : revocations) {
    const std::string_view rule = utf8::trim_space(revocation.rule);
    const std::string_view evidence = utf8::trim_space(revocation.evidence);
    if (std::find(input.session_rules.begin(), input.session_rules.end(), rule) == input.session_rules.end()) continue;
    if (evidence.empty() || utf8::count_scalars(evidence) > kRevocationEvidenceChars) continue;
    if (!occurs_in(input.current_user_request, evidence)) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const record::Revocation& r) { return r.rule == rule; })) continue;
    kept.push_back({std::string(rule), std::string(evidence)});
  }
  return kept;
}

}  // namespace

// Only the failure flag differs from the defaults, so this verdict changes no policy and carries
// no conditions, targets or rules.
ClassifierVerdict fail_open_verdict() {
  ClassifierVerdict verdict;
  verdict.classification_failed = true;
  return verdict;
}

std::string classifier_payload(const ResolutionInput& input) {
  nlohmann::json payload = {
      {"current_user_request", input.current_user_request},
      {"recent_user_policy_context", input.recent_user_policy_context},
      {"role_context", input.role_context},
      {"session_rules", input.session_rules},
      {"verification_policy", record::verification_policy_json(input.verification_policy)},
  };
  // The replace handler substitutes invalid UTF-8 in the session's texts; with the library's
  // strict default, dump would throw on it.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ClassifierVerdict> parse_classifier_reply(std::string_view reply) {
  const std::size_t open = reply.find('{');
  if (open == std::string_view::npos) {
    resolve_info("Classifier returned no JSON object; conditions checklist lost (fail-open)");
    return std::nullopt;
  }
  // Taking the outermost braces ignores prose or code fences around the answer: `Sure: {"a":{}}
  // ok` gives `{"a":{}}`.
  const std::size_t close = reply.rfind('}');
  if (close == std::string_view::npos || close < open) {
    resolve_info("Classifier JSON unterminated (likely token-budget truncation); conditions checklist lost (fail-open)");
    return std::nullopt;
  }
  auto output = record::read_classifier_output(reply.substr(open, close - open + 1));
  if (!output) {
    resolve_info("Classifier JSON unparseable; conditions checklist lost (fail-open)");
    return std::nullopt;
  }

  ClassifierVerdict verdict;
  const std::string scope = fold_answer_word(output->scope);
  // A missing answer_only must stay distinct from false: it marks the verdict as failed, although
  // the field itself falls back to false further down.
  const bool has_answer_only = output->answer_only.has_value();
  // context_dependent is kept even when the verdict counts as failed. For the other scopes only
  // "self_contained" together with an answer_only value succeeds; an unknown or empty scope is a
  // failure.
  if (scope == "context_dependent") {
    verdict.context_dependent = true;
    verdict.classification_failed = !has_answer_only;
  } else {
    verdict.classification_failed = !(scope == "self_contained" && has_answer_only);
  }
  // Any word other than "forbid" or "allow" leaves the update at its default, Unchanged.
  const std::string update = fold_answer_word(output->verification_policy_update);
  if (update == "forbid") {
    verdict.verification_policy_update = record::VerificationPolicyUpdate::Forbid;
  } else if (update == "allow") {
    verdict.verification_policy_update = record::VerificationPolicyUpdate::Allow;
  }
  verdict.answer_only = output->answer_only.value_or(false);
  verdict.forbids_verification = output->forbids_verification;
  // Tells a missing conditions array from one that is there but yields no lines;
  // finish_follow_up_task accepts the second and rejects the first.
  verdict.conditions_present = output->conditions.items.has_value();
  // A turn that only wants an answer gets no checklist and no unnamed targets, whatever the reply
  // listed, while conditions_present may still be true.
  if (!verdict.answer_only) {
    verdict.evidence_conditions = clean_condition_lines(output->conditions.items);
    verdict.unnamed_targets = keep_short_targets(output->unnamed_targets);
  }
  verdict.operational_constraints = trim_items(output->operational_constraints);
  verdict.whole_targets = trim_items(output->whole_targets);
  verdict.session_rules_add = std::move(output->session_rules_add);
  verdict.session_rules_revoke = read_revocations(output->session_rules_revoke);
  verdict.verification_policy_evidence = std::move(output->verification_policy_evidence);
  return verdict;
}

std::vector<std::string> collect_matching_short_items(std::string_view request, const std::vector<std::string>& items) {
  return collect_occurring(request, items, kConstraintChars, kConstraintCount);
}

std::vector<std::string> collect_mentioned_targets(std::string_view request, const std::vector<std::string>& items) {
  // Both sides are lower-cased for the search, but the item is kept in its own spelling. For the
  // request "Fix Foo.cpp" and the items "foo.cpp" and "FOO.CPP", both occur and only "foo.cpp" is
  // kept.
  const std::string lowered_request = rule_checks::lower_case_full(request);
  std::vector<std::string> kept;
  for (const std::string& item : trim_items(items)) {
    if (!occurs_in(lowered_request, rule_checks::lower_case_full(item))) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return wendro::ascii::iequals(k, item); }))
      continue;
    kept.push_back(item);
  }
  return kept;
}

ClassifierVerdict check_verdict_against_request(ClassifierVerdict verdict, const ResolutionInput& input) {
  const std::string& request = input.current_user_request;
  if (verdict.verification_policy_update != record::VerificationPolicyUpdate::Unchanged &&
      !policy_evidence_holds(verdict, input)) {
    // Only the update is reset; the rest of the verdict survives an unsupported policy quote.
    verdict.verification_policy_update = record::VerificationPolicyUpdate::Unchanged;
  }
  verdict.operational_constraints = collect_matching_short_items(request, verdict.operational_constraints);
  verdict.whole_targets = collect_mentioned_targets(request, verdict.whole_targets);
  verdict.unnamed_targets = collect_mentioned_targets(request, verdict.unnamed_targets);
  // Cut after the mention check, so targets the request never names cannot push out real ones: of
  // five items with four mentioned, the first three mentioned remain.
  if (verdict.unnamed_targets.size() > kUnnamedTargetCount) verdict.unnamed_targets.resize(kUnnamedTargetCount);
  verdict.session_rules_add = collect_occurring(request, verdict.session_rules_add, kRuleChars, kRuleCount);
  verdict.session_rules_revoke = checked_revocations(verdict.session_rules_revoke, input);
  return verdict;
}

}  // namespace wendro::supervisor::resolve
