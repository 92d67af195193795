/*
 * Converts turn resolutions, and the model answers they are built from, between JSON and structs.
 * Most types need only a key list that says which keys must be present; PresentList has a
 * hand-written codec because it treats null differently from an absent key. Model answers are read
 * loosely, with few required keys, while a saved ResolvedTask requires nearly all of its keys.
 * read_gate_task softens that strictness by turning a task that does not fit into no task.
 */
#include "wendro/record/resolution.hpp"

#include <nlohmann/json.hpp>

namespace wendro::record {

// Takes a parsed value, not text, so it can be applied to the elements that ClassifierOutput keeps
// raw in session_rules_revoke.
Result<Revocation> read_revocation(const nlohmann::json& value) { return codec::read_value<Revocation>(value); }

Result<ClassifierOutput> read_classifier_output(std::string_view text) {
  return codec::read_json<ClassifierOutput>(text);
}

Result<ResolverOutput> read_resolver_output(std::string_view text) { return codec::read_json<ResolverOutput>(text); }

// The text comes from the Enum name table, whose entries must stay in the order of the
// enumerators: Forbidden is second in both.
std::string_view verification_policy_json(VerificationPolicy policy) { return codec::enum_name(policy); }

codec::ReadResult<void> read_gate_task(codec::Source& src, std::optional<ResolvedTask>& out) {
  auto value = src.read_generic();
  // Only text that is not valid JSON fails here. The whole value is consumed before its shape is
  // judged, so the enclosing reader can go on behind it whatever the outcome below.
  if (!value) return codec::read_fail(std::move(value.error()));
  // Reading as an optional makes null a success that holds none, so null and a real task both take
  // the first branch.
  auto task = codec::read_value<std::optional<ResolvedTask>>(value->get());
  if (task) {
    out = std::move(*task);
  } else {
    // The error is dropped on purpose and the call still succeeds. A task without "scope", for
    // example, leaves out empty instead of failing the record around it.
    out.reset();
  }
  return {};
}

}  // namespace wendro::record

namespace wendro::codec {

ReadResult<void> Codec<record::PresentList>::read(Source& src, record::PresentList& out) {
  std::vector<std::string> items;
  // The plain vector codec is used, not the optional one, so null is a type error. An absent key
  // never gets here and leaves items unset, while [] gives a present but empty list. On failure
  // out is untouched.
  if (auto r = Codec<std::vector<std::string>>::read(src, items); !r) return r;
  out.items = std::move(items);
  return {};
}

void Codec<record::PresentList>::write(Writer& w, const record::PresentList& value) {
  Codec<std::optional<std::vector<std::string>>>::write(w, value.items);
}

template <>
struct Record<record::ClassifierOutput> {
  using T = record::ClassifierOutput;
  static constexpr std::string_view display = "ClassifierOutput";
  // Only scope must be there. Scope and the policy update are plain strings, so an unexpected word
  // does not fail the read, and revocations stay raw so that one bad element does not lose the
  // whole answer.
  static constexpr auto fields = std::tuple{
      required("scope", &T::scope),
      defaulted("forbids_verification", &T::forbids_verification),
      defaulted("verification_policy_update", &T::verification_policy_update),
      defaulted("verification_policy_evidence", &T::verification_policy_evidence),
      defaulted("answer_only", &T::answer_only),
      defaulted("conditions", &T::conditions),
      defaulted("operational_constraints", &T::operational_constraints),
      defaulted("session_rules_add", &T::session_rules_add),
      defaulted("session_rules_revoke", &T::session_rules_revoke),
      defaulted("whole_targets", &T::whole_targets),
      defaulted("unnamed_targets", &T::unnamed_targets),
  };
};

template <>
struct Record<record::CitedExcerpt> {
  using T = record::CitedExcerpt;
  static constexpr std::string_view display = "CitedExcerpt";
  static constexpr auto fields = std::tuple{
      required("source", &T::source),
      required("excerpt", &T::excerpt),
  };
};

template <>
struct Record<record::ResolverOutput> {
  using T = record::ResolverOutput;
  static constexpr std::string_view display = "ResolverOutput";
  // An answer without evidence still reads, with an empty list, but one without a resolved request
  // fails.
  static constexpr auto fields = std::tuple{
      required("scope", &T::scope),
      required("resolved_request", &T::resolved_request),
      defaulted("evidence", &T::evidence),
      defaulted("plan_relevant", &T::plan_relevant),
  };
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
  // Both keys are defaulted, so {} reads as a revocation with an empty rule and empty evidence.
  static constexpr auto fields = std::tuple{
      defaulted("rule", &T::rule),
      defaulted("evidence", &T::evidence),
  };
};

template <>
struct Record<record::SessionRulesUpdate> {
  using T = record::SessionRulesUpdate;
  static constexpr std::string_view display = "SessionRulesUpdate";
  // Both lists must be present, even when empty.
  static constexpr auto fields = std::tuple{
      required("add", &T::add),
      required("revoke", &T::revoke),
  };
};

template <>
struct Record<record::ResolvedTask> {
  using T = record::ResolvedTask;
  static constexpr std::string_view display = "ResolvedTask";
  // Only classification_failed and unnamed_targets may be missing. Making another key required
  // would turn saved tasks without it into errors, or into none where read_gate_task reads them.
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
  // The member job has no entry: it holds a live channel that cannot be saved, so a loaded prompt
  // starts with a default one.
  static constexpr auto fields = std::tuple{
      defaulted("text", &T::text),
      defaulted("classification_started", &T::classification_started),
      defaulted("joining", &T::joining),
      defaulted("plan", &T::plan),
      defaulted("resolved", &T::resolved).omit_when_none(),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::record::ClassifierOutput)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::CitedExcerpt)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::ResolverOutput)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::ResolutionEvidence)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::Revocation)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::SessionRulesUpdate)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::ResolvedTask)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::PreviousResolution)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::SubmittedPrompt)
