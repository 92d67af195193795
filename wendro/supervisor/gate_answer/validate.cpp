/*
 * Checks a parsed answer against the contract and turns it into a GateVerdict. Shapes are checked
 * first, then conditions, and the first breach returns VerdictIndeterminate with its reason.
 * Findings are gathered along the way but returned only once both checklists are complete, so a
 * malformed answer does not yield gaps from this path. If there are none, verdict_from_gaps
 * decides from the answer's own gaps and verdict. Hand-back answers skip both checklists.
 */
#include "wendro/supervisor/gate_answer/validate.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace wendro::supervisor::gate_answer {
namespace {

// Must match shape_names_json in schema.cpp, and the size of this array is also the number of
// shapes an answer must have.
constexpr std::array<std::string_view, 4> kShapeNames{"circular", "context-stripped", "acceptance-only",
                                                      "unenumerated-category"};
// The bases that can make an unmatched condition a finding. "inference" is absent because the
// condition loop accepts it before it consults this list.
constexpr std::array<std::string_view, 4> kFindingBases{"recorded_output", "ground_truth", "final_message",
                                                        "absent_action"};

bool listed(auto& list, std::string_view value) { return std::find(list.begin(), list.end(), value) != list.end(); }

}  // namespace

const std::string_view kCitationViolationNote =
    "\n\n<citation_violation>\nYour previous response proposed findings that quote no words of the request. A finding "
    "is acted on only when it quotes, verbatim and in quotes, the request's words that state the requirement and the "
    "recorded observation that contradicts it, and cites that observation's source. Re-evaluate the same evidence and "
    "emit the full report again in the required protocol. Keep a finding only if the request's own words state its "
    "requirement, and quote those words; do not put a paraphrase in quotes.\n</citation_violation>";

std::string format_repair_note(std::uint64_t condition_count, bool hand_back) {
  if (hand_back) {
    return "\nCorrect the hand-back format. Assess each requested outcome in its own right, include the cited action "
           "for work the agent can advance, and explain what each remaining outcome depends on.";
  }
  // For a count of 3 the note asks for "conditions 1 through 3, each exactly once"; for 0 it asks
  // for no condition lines, in step with the checklist test in validate_verifier_answer.
  const std::string what =
      condition_count >= 1
          ? "conditions 1 through " + std::to_string(condition_count) + ", each exactly once (an unmatched one with its basis)"
          : std::string("no condition lines (no <evidence_conditions> block was given)");
  return "\n\n<format_violation>\nYour previous response did not match the required protocol. Re-evaluate the same "
         "evidence and emit " +
         what +
         ", all four named evidence shapes exactly once, then gaps or PASS. Each matched condition must quote a "
         "decisive excerpt verbatim from the supplied evidence and cite its source; a paraphrase is not a citation. If "
         "that evidence cannot demonstrate the condition, mark it unknown. Do not omit a line and do not add alternate "
         "fields.\n</format_violation>";
}

GateVerdict validate_verifier_answer(const VerifierAnswer& answer, std::uint64_t condition_count,
                                     const UnseenOutputs& unseen, bool hand_back, AdvisoryNotes advisory_notes) {
  // Gaps take precedence over a stop. Without gap lines, a stop other than none replaces whatever
  // verdict came out, even a pass, with an indeterminate one that carries stop_text.
  if (hand_back) {
    GateVerdict v = verdict_from_gaps(answer, unseen, false, advisory_notes);
    if (std::holds_alternative<VerdictGaps>(v) || answer.stop == AnswerStop::none) return v;
    return VerdictIndeterminate{answer.stop_text};
  }
  // Set when a finding is held back because it cites only outputs the verifier has not been shown.
  // It reaches verdict_from_gaps at the end, where it lets an answer without gap lines pass.
  bool advisory = false;
  std::vector<std::string> shape_findings;
  std::set<std::string> shape_names;
  for (const auto& shape : answer.shapes) {
    if (shape.name.empty()) return VerdictIndeterminate{"shape without name"};
    if (!shape_names.insert(shape.name).second) return VerdictIndeterminate{"duplicate evidence shape: " + shape.name};
    if (shape.found == "no" || shape.found == "unknown") continue;
    if (shape.found != "yes") return VerdictIndeterminate{"shape without yes/no/unknown result"};
    if (cites_only_unseen_outputs(shape.sources, unseen)) {
      advisory = true;
    } else if (auto line = clear_it_by_line(shape.reason, shape.settles)) {
      shape_findings.push_back("Evidence shape '" + shape.name + "' present: " + *line);
    }
  }
  // Duplicates have already returned, so the set holds one name per shape. Equal size plus the
  // presence of all four known names rules out an unknown name as well as a missing one.
  if (shape_names.size() != kShapeNames.size() ||
      !std::all_of(kShapeNames.begin(), kShapeNames.end(), [&](auto n) { return shape_names.contains(std::string(n)); })) {
    return VerdictIndeterminate{"incomplete evidence-shape checklist"};
  }
  std::vector<std::string> condition_findings;
  std::set<std::uint64_t> numbers;
  for (const auto& c : answer.conditions) {
    if (!c.n) return VerdictIndeterminate{"condition without numeric index"};
    const std::string n = std::to_string(*c.n);
    if (!numbers.insert(*c.n).second) return VerdictIndeterminate{"duplicate condition: " + n};
    if (!c.unchecked) return VerdictIndeterminate{"condition " + n + " without an unchecked array of strings"};
    if (c.status == "matched" || c.status == "unknown") continue;
    if (c.status != "unmatched") return VerdictIndeterminate{"condition " + n + " has invalid status"};
    if (c.basis.empty()) return VerdictIndeterminate{"condition " + n + " unmatched without basis"};
    // A violation that is only inferred counts towards the checklist, as its number is already
    // recorded, but gives no finding.
    if (c.basis == "inference") continue;
    if (!listed(kFindingBases, c.basis)) return VerdictIndeterminate{"condition " + n + " has invalid basis"};
    // Only the recorded_output basis is excused by unseen outputs; with the other listed bases the
    // condition becomes a finding whatever its sources say.
    if (c.basis == "recorded_output" && cites_only_unseen_outputs(c.sources, unseen)) {
      advisory = true;
      continue;
    }
    condition_findings.push_back("Unmatched condition " + n + ": " + c.observation);
  }
  // The numbers are distinct and sorted, so the right size with first 1 and last condition_count
  // leaves no hole. For a count of 3, {1, 2, 4} has the right size but ends in 4 and fails. For a
  // count of 0 only the empty set fits.
  const bool checklist_whole = numbers.size() == condition_count &&
                               (numbers.empty() || (*numbers.begin() == 1 && *numbers.rbegin() == condition_count));
  if (!checklist_whole) {
    return VerdictIndeterminate{"condition checklist mismatch: expected " + std::to_string(condition_count) +
                                ", received " + std::to_string(numbers.size())};
  }
  // Checklist findings settle the verdict before the answer's own gaps are read, so those gaps are
  // not in the result. Shape findings come first, then conditions in the order of the answer.
  if (!shape_findings.empty() || !condition_findings.empty()) {
    shape_findings.insert(shape_findings.end(), condition_findings.begin(), condition_findings.end());
    return VerdictGaps{std::move(shape_findings)};
  }
  return verdict_from_gaps(answer, unseen, advisory, advisory_notes);
}

}  // namespace wendro::supervisor::gate_answer
