#pragma once
// The resolution of one user turn and the session-wide verification policy,
// with the two top-level members that carry resolutions between hook events.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/codec/codec.hpp"

namespace wendro::record {

enum class TurnClassification { SelfContained, FollowUp, Ambiguous };
enum class VerificationPolicyUpdate { Unchanged, Forbid, Allow };
enum class Speaker { User, Assistant };
enum class VerificationPolicy { Unspecified, Forbidden, Allowed };

struct ResolutionEvidence {
  std::string source;
  std::string excerpt;
  std::optional<Speaker> speaker;
  bool operator==(const ResolutionEvidence&) const = default;
};

struct Revocation {
  std::string rule;
  std::string evidence;
  bool operator==(const Revocation&) const = default;
};

struct SessionRulesUpdate {
  std::vector<std::string> add;
  std::vector<Revocation> revoke;
  bool operator==(const SessionRulesUpdate&) const = default;
};

struct ResolvedTask {
  bool classification_failed = false;
  std::string original_request;
  std::string resolved_request;
  TurnClassification scope = TurnClassification::SelfContained;
  std::vector<std::string> context_sources;
  std::vector<ResolutionEvidence> resolution_evidence;
  bool plan_relevant = false;
  std::string plan_at_turn_start;
  bool forbids_verification = false;
  VerificationPolicyUpdate verification_policy_update = VerificationPolicyUpdate::Unchanged;
  bool answer_only = false;
  std::vector<std::string> evidence_conditions;
  std::vector<std::string> operational_constraints;
  std::vector<std::string> whole_targets;
  std::vector<std::string> unnamed_targets;
  SessionRulesUpdate session_rules_update;
  bool operator==(const ResolvedTask&) const = default;
};

// `previous_resolution`: the previous turn's resolution with what was in force then.
struct PreviousResolution {
  std::optional<ResolvedTask> task;
  std::optional<std::uint64_t> passed_tree;
  VerificationPolicy policy = VerificationPolicy::Unspecified;
  std::vector<std::string> rules;
  bool operator==(const PreviousResolution&) const = default;
};

// One entry of `resolutions`: a submitted prompt and, once produced, its resolution.
struct SubmittedPrompt {
  std::string text;
  bool classification_started = false;
  bool joining = false;
  std::string plan;
  std::optional<ResolvedTask> resolved;
  bool operator==(const SubmittedPrompt&) const = default;
};

// Reads a revocation from an already parsed value (object or array form).
Result<Revocation> read_revocation(const nlohmann::json& value);

// The lenient reader of a saved gate task: malformed JSON text fails; any
// other fault (wrong shape, missing key, unknown name, null) gives none. A
// repeated key keeps its last value on this path.
codec::ReadResult<void> read_gate_task(codec::Source& src, std::optional<ResolvedTask>& out);

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Enum<record::TurnClassification> {
  static constexpr std::array<std::string_view, 3> names{"SelfContained", "FollowUp", "Ambiguous"};
};
template <>
struct Enum<record::VerificationPolicyUpdate> {
  static constexpr std::array<std::string_view, 3> names{"Unchanged", "Forbid", "Allow"};
};
template <>
struct Enum<record::Speaker> {
  static constexpr std::array<std::string_view, 2> names{"user", "assistant"};
};
template <>
struct Enum<record::VerificationPolicy> {
  static constexpr std::array<std::string_view, 3> names{"unspecified", "forbidden", "allowed"};
};

template <>
struct Record<record::ResolutionEvidence> {
  using T = record::ResolutionEvidence;
  static constexpr std::string_view display = "ResolutionEvidence";
  static constexpr auto fields = std::tuple{
      required("source", &T::source),
      required("excerpt", &T::excerpt),
      defaulted("speaker", &T::speaker).omit_when_none(),
  };
};

template <>
struct Record<record::Revocation> {
  using T = record::Revocation;
  static constexpr std::string_view display = "Revocation";
  static constexpr auto fields = std::tuple{
      defaulted("rule", &T::rule),
      defaulted("evidence", &T::evidence),
  };
};

template <>
struct Record<record::SessionRulesUpdate> {
  using T = record::SessionRulesUpdate;
  static constexpr std::string_view display = "SessionRulesUpdate";
  static constexpr auto fields = std::tuple{
      required("add", &T::add),
      required("revoke", &T::revoke),
  };
};

template <>
struct Record<record::ResolvedTask> {
  using T = record::ResolvedTask;
  static constexpr std::string_view display = "ResolvedTask";
  static constexpr auto fields = std::tuple{
      defaulted("classification_failed", &T::classification_failed),
      required("original_request", &T::original_request),
      required("resolved_request", &T::resolved_request),
      required("scope", &T::scope),
      required("context_sources", &T::context_sources),
      required("resolution_evidence", &T::resolution_evidence),
      required("plan_relevant", &T::plan_relevant),
      required("plan_at_turn_start", &T::plan_at_turn_start),
      required("forbids_verification", &T::forbids_verification),
      required("verification_policy_update", &T::verification_policy_update),
      required("answer_only", &T::answer_only),
      required("evidence_conditions", &T::evidence_conditions),
      required("operational_constraints", &T::operational_constraints),
      required("whole_targets", &T::whole_targets),
      defaulted("unnamed_targets", &T::unnamed_targets),
      required("session_rules_update", &T::session_rules_update),
  };
};

template <>
struct Record<record::PreviousResolution> {
  using T = record::PreviousResolution;
  static constexpr std::string_view display = "PreviousResolution";
  static constexpr auto fields = std::tuple{
      defaulted("task", &T::task),
      defaulted("passed_tree", &T::passed_tree),
      defaulted("policy", &T::policy),
      defaulted("rules", &T::rules),
  };
};

template <>
struct Record<record::SubmittedPrompt> {
  using T = record::SubmittedPrompt;
  static constexpr std::string_view display = "SubmittedPrompt";
  static constexpr auto fields = std::tuple{
      defaulted("text", &T::text),
      defaulted("classification_started", &T::classification_started),
      defaulted("joining", &T::joining),
      defaulted("plan", &T::plan),
      defaulted("resolved", &T::resolved).omit_when_none(),
  };
};

}  // namespace wendro::codec
