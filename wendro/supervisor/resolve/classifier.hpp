#pragma once
// The turn classifier: its payload, the reading of its reply into a verdict,
// and the checks of that verdict against the user's own words.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/record/resolution.hpp"
#include "wendro/supervisor/resolve/input.hpp"

namespace wendro::supervisor::resolve {

struct ClassifierVerdict {
  std::string verification_policy_evidence;
  std::vector<std::string> evidence_conditions;
  std::vector<std::string> operational_constraints;
  std::vector<std::string> whole_targets;
  std::vector<std::string> unnamed_targets;
  std::vector<std::string> session_rules_add;
  std::vector<record::Revocation> session_rules_revoke;
  bool conditions_present = false;
  bool classification_failed = false;
  bool context_dependent = false;
  bool forbids_verification = false;
  bool answer_only = false;
  record::VerificationPolicyUpdate verification_policy_update = record::VerificationPolicyUpdate::Unchanged;
  bool operator==(const ClassifierVerdict&) const = default;
};

// The verdict used when the classifier gave nothing usable.
ClassifierVerdict fail_open_verdict();

// The classifier's user message: one compact JSON object, keys in byte order.
std::string classifier_payload(const ResolutionInput& input);

// The verdict of a reply; none (with its info line) when the reply holds no
// readable answer.
std::optional<ClassifierVerdict> parse_classifier_reply(std::string_view reply);

// Items (trimmed, blank ones dropped) of at most 120 characters that occur in
// the request, without exact repeats, at most 4.
std::vector<std::string> collect_matching_short_items(std::string_view request, const std::vector<std::string>& items);
// Items (trimmed, blank ones dropped) whose lower-cased text occurs in the
// lower-cased request, without repeats that differ only in ASCII case.
std::vector<std::string> collect_mentioned_targets(std::string_view request, const std::vector<std::string>& items);

// The verdict with what the user's words do not support dropped: the policy
// update, constraints, targets, rules to add and revocations.
ClassifierVerdict check_verdict_against_request(ClassifierVerdict verdict, const ResolutionInput& input);

}  // namespace wendro::supervisor::resolve
