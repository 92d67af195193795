#pragma once
// What one verifier run concludes, and the finding lines that go back to the
// agent.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wendro/record/accounting.hpp"
#include "wendro/supervisor/gate_answer/answer.hpp"

namespace wendro::supervisor::gate_answer {

// One numbered condition that the evidence neither settles nor violates.
struct ConditionReviewItem {
  std::string requirement;
  std::string observation;
  std::vector<std::string> unchecked;
  std::vector<std::string> cases;
  std::uint64_t n = 0;
  bool matched_uncited = false;
  bool unmatched_evidenced = false;
  bool asked = false;
  bool operator==(const ConditionReviewItem&) const = default;
};

struct VerdictPass {
  bool operator==(const VerdictPass&) const = default;
};
struct VerdictGaps {
  std::vector<std::string> findings;
  bool operator==(const VerdictGaps&) const = default;
};
struct VerdictUnsettled {
  std::vector<ConditionReviewItem> items;
  bool operator==(const VerdictUnsettled&) const = default;
};
struct VerdictIndeterminate {
  std::string reason;
  bool operator==(const VerdictIndeterminate&) const = default;
};
using GateVerdict = std::variant<VerdictPass, VerdictGaps, VerdictUnsettled, VerdictIndeterminate>;

struct VerifierReport {
  GateVerdict verdict;
  std::vector<std::string> notes;
  std::vector<std::pair<record::MechanicOutcome, std::uint64_t>> outcomes;
  std::optional<std::string> summary;  // exactly when the verdict is indeterminate
};

// The action numbers whose retained output the verifier has not been shown.
using UnseenOutputs = std::set<std::uint64_t>;

// "indeterminate [{stage}]: {reason}", the reason without control characters
// and cut to 240 characters.
std::string indeterminate_summary(std::string_view stage, std::string_view reason);

// The report of a run that could not obtain a usable answer.
VerifierReport indeterminate_verifier_report(std::string_view stage, std::string_view detail,
                                             std::vector<std::pair<record::MechanicOutcome, std::uint64_t>> outcomes);

std::string requirement_observation_line(const std::vector<std::string>& checklist, std::uint64_t n,
                                         std::string_view observation);
std::string render_gap_detail(const AnswerGap& gap);
std::optional<std::string> clear_it_by_line(std::string_view finding, std::string_view settles);
bool cites_only_unseen_outputs(std::string_view sources, const UnseenOutputs& unseen);
std::vector<std::string> gap_lines(const std::vector<AnswerGap>& gaps, const UnseenOutputs& unseen, bool& advisory);

// Advisory notes of an answer (findings that could not go back as gap lines),
// collected by the caller (the gate driver).
using AdvisoryNotes = std::vector<std::string> (*)(const VerifierAnswer&, const UnseenOutputs&);

GateVerdict verdict_from_gaps(const VerifierAnswer& answer, const UnseenOutputs& unseen, bool advisory,
                              AdvisoryNotes advisory_notes = nullptr);

}  // namespace wendro::supervisor::gate_answer
