#pragma once
// The resolution of one user turn and the session-wide verification policy,
// with the two top-level members that carry resolutions between hook events.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/codec/json_value.hpp"
#include "wendro/core/one_shot.hpp"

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

// The receiving side of a queued prompt's resolution job. It exists only
// while the server runs: it is never saved, and records that differ only in
// it compare equal.
struct ResolutionJob {
  one_shot::Receiver<ResolvedTask> channel;
  bool operator==(const ResolutionJob&) const { return true; }
};

// One entry of `resolutions`: a submitted prompt and, once produced, its resolution.
struct SubmittedPrompt {
  std::string text;
  bool classification_started = false;
  bool joining = false;
  std::string plan;
  std::optional<ResolvedTask> resolved;
  ResolutionJob job;  // run time only
  bool operator==(const SubmittedPrompt&) const = default;
};

// A list that may be absent but is never null: an absent key gives none, a
// null is an error.
struct PresentList {
  std::optional<std::vector<std::string>> items;
  bool operator==(const PresentList&) const = default;
};

// The turn classifier's answer as the model wrote it. Only read.
struct ClassifierOutput {
  std::string scope;
  bool forbids_verification = false;
  std::string verification_policy_update;
  std::string verification_policy_evidence;
  std::optional<bool> answer_only;  // null reads as absent
  PresentList conditions;
  std::vector<std::string> operational_constraints;
  std::vector<std::string> session_rules_add;
  std::vector<codec::JsonValue> session_rules_revoke;  // read one by one later
  std::vector<std::string> whole_targets;
  std::vector<std::string> unnamed_targets;
};

struct CitedExcerpt {
  std::string source;
  std::string excerpt;
};

// The follow-up resolver's answer as the model wrote it. Only read.
struct ResolverOutput {
  std::string scope;
  std::string resolved_request;
  std::vector<CitedExcerpt> evidence;
  bool plan_relevant = false;
};

// Read from the text of one JSON value (object or array form); only white
// space may stand around it.
Result<ClassifierOutput> read_classifier_output(std::string_view text);
Result<ResolverOutput> read_resolver_output(std::string_view text);

// "unspecified", "forbidden" or "allowed".
std::string_view verification_policy_json(VerificationPolicy policy);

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

}  // namespace wendro::codec

template <>
struct wendro::codec::Codec<wendro::record::PresentList> {
  static constexpr std::string_view expecting = "a sequence";
  static ReadResult<void> read(Source& src, wendro::record::PresentList& out);
  static void write(Writer& w, const wendro::record::PresentList& value);
};

WENDRO_RECORD_CODEC(wendro::record::ClassifierOutput);
WENDRO_RECORD_CODEC(wendro::record::CitedExcerpt);
WENDRO_RECORD_CODEC(wendro::record::ResolverOutput);
WENDRO_RECORD_CODEC(wendro::record::ResolutionEvidence);
WENDRO_RECORD_CODEC(wendro::record::Revocation);
WENDRO_RECORD_CODEC(wendro::record::SessionRulesUpdate);
WENDRO_RECORD_CODEC(wendro::record::ResolvedTask);
WENDRO_RECORD_CODEC(wendro::record::PreviousResolution);
WENDRO_RECORD_CODEC(wendro::record::SubmittedPrompt);
