// From a read answer to the run's verdict: the answer contract, gap lines, the
// repair notes and the early indeterminate report.
#include <gtest/gtest.h>

#include "wendro/supervisor/gate_answer/validate.hpp"

namespace wendro::supervisor::gate_answer {
namespace {

// Builds a complete checklist with neither verdict marker set. The default "unknown" is a
// permitted result and does not stop a marked pass, as the first case below shows.
VerifierAnswer four_shapes(std::string acceptance_found = "unknown") {
  VerifierAnswer a;
  a.shapes = {{"circular", "no", "r", "", ""},
              {"context-stripped", "no", "r", "", ""},
              {"acceptance-only", std::move(acceptance_found), "r", "", ""},
              {"unenumerated-category", "no", "r", "", ""}};
  return a;
}

// The last field is an empty list, not an absent one: the contract wants the unchecked array
// present even if it has no entries.
VerdictCondition condition(std::uint64_t n, std::string status, std::string basis = "", std::string sources = "") {
  return {n, std::move(status), "obs " + std::to_string(n), std::move(basis), std::move(sources), std::vector<std::string>{}};
}

// Returning the variant type lets the result be compared directly with what the validators return.
GateVerdict indeterminate(std::string reason) { return VerdictIndeterminate{std::move(reason)}; }

TEST(GateValidate, VerdictModeContract) {
  struct Case {
    const char* name;
    VerifierAnswer answer;
    std::uint64_t count;
    GateVerdict verdict;
  };
  std::vector<Case> cases;
  auto passed = four_shapes();
  // The cases below copy this accepted answer and break one rule at a time, so the expected reason
  // points to a single check, except where the order of checks is itself tested.
  passed.passed = passed.ruled = true;
  cases.push_back({"pass", passed, 0, VerdictPass{}});
  auto fifth = passed;
  fifth.shapes.push_back({"other", "no", "", "", ""});
  cases.push_back({"fifth shape", fifth, 0, indeterminate("incomplete evidence-shape checklist")});
  auto three = passed;
  three.shapes.pop_back();
  cases.push_back({"three shapes", three, 0, indeterminate("incomplete evidence-shape checklist")});
  auto twice = passed;
  // This answer breaks two rules, a repeated shape and a condition without a number. The shape is
  // reported, so shapes are checked before conditions.
  twice.shapes[1].name = "circular";
  twice.conditions.push_back({std::nullopt});
  cases.push_back({"duplicate shape first", twice, 0, indeterminate("duplicate evidence shape: circular")});
  auto unnamed = passed;
  unnamed.shapes[2].name = "";
  cases.push_back({"unnamed", unnamed, 0, indeterminate("shape without name")});
  // Results are case-sensitive: "Yes" is not "yes". The answer also lacks verdict markers, and the
  // shape error still comes first.
  cases.push_back({"found Yes", four_shapes("Yes"), 0, indeterminate("shape without yes/no/unknown result")});
  auto no_number = passed;
  no_number.conditions.push_back({std::nullopt, "matched", "", "", "", std::vector<std::string>{}});
  cases.push_back({"no number", no_number, 1, indeterminate("condition without numeric index")});
  auto dup = passed;
  // Two conditions for a count of one would also be a mismatch, but the duplicate is reported
  // first.
  dup.conditions = {condition(1, "matched"), condition(1, "matched")};
  cases.push_back({"duplicate condition", dup, 1, indeterminate("duplicate condition: 1")});
  auto no_unchecked = passed;
  no_unchecked.conditions = {condition(1, "matched")};
  // reset() removes the list altogether, unlike the empty list the helper supplies.
  no_unchecked.conditions[0].unchecked.reset();
  cases.push_back({"no unchecked", no_unchecked, 1, indeterminate("condition 1 without an unchecked array of strings")});
  auto bad_basis = passed;
  // The exact spelling matters: "ground_truth" is accepted in the findings case below, while the
  // capital letter makes it invalid.
  bad_basis.conditions = {condition(1, "unmatched", "Ground_truth")};
  cases.push_back({"basis case", bad_basis, 1, indeterminate("condition 1 has invalid basis")});
  auto no_basis = passed;
  // Only unmatched conditions need a basis; matched ones without it get as far as the checklist
  // comparison in the cases that follow.
  no_basis.conditions = {condition(1, "unmatched")};
  cases.push_back({"no basis", no_basis, 1, indeterminate("condition 1 unmatched without basis")});
  auto bad_status = passed;
  bad_status.conditions = {condition(1, "Matched")};
  cases.push_back({"status case", bad_status, 1, indeterminate("condition 1 has invalid status")});
  auto gap_numbers = passed;
  // The numbers must be exactly 1 to 3, not merely three in total. Here 4 replaces 3, so the
  // message reads "expected 3, received 3".
  gap_numbers.conditions = {condition(1, "matched"), condition(2, "matched"), condition(4, "matched")};
  cases.push_back({"1 2 4", gap_numbers, 3, indeterminate("condition checklist mismatch: expected 3, received 3")});
  auto short_list = passed;
  short_list.conditions = {condition(1, "matched"), condition(2, "matched")};
  cases.push_back({"1 2", short_list, 3, indeterminate("condition checklist mismatch: expected 3, received 2")});
  auto zero = passed;
  zero.conditions = {condition(0, "matched")};
  cases.push_back({"any condition with none asked", zero, 0, indeterminate("condition checklist mismatch: expected 0, received 1")});
  auto inference = four_shapes();
  inference.ruled = true;
  // An unmatched condition based on inference alone is valid but yields no finding, so a ruling
  // without a pass has nothing to report.
  inference.conditions = {condition(1, "unmatched", "inference")};
  cases.push_back({"inference", inference, 1, indeterminate("gaps verdict without a finding")});
  // No finding and no marker leaves the outcome undecided; it is not read as a pass.
  auto unmarked = four_shapes();
  cases.push_back({"no markers", unmarked, 0, indeterminate("missing verdict markers")});

  // Shape findings come first, whatever the answer's order; gap lines are not
  // looked at once a shape or condition made a finding.
  auto findings = four_shapes();
  findings.conditions = {condition(1, "unmatched", "absent_action"), condition(2, "unmatched", "ground_truth")};
  findings.shapes[3] = {"unenumerated-category", "yes", "only two of five", "list all five", ""};
  // This shape was found, but the field saying what would clear it is empty, so it adds no line to
  // the verdict.
  findings.shapes[0] = {"circular", "yes", "no settles", "", ""};
  findings.gaps = {{"s", "", std::string("a gap")}};
  cases.push_back({"findings", findings, 2,
                   VerdictGaps{{"Evidence shape 'unenumerated-category' present: only two of five \u2014 clear it by: list all five",
                                "Unmatched condition 1: obs 1", "Unmatched condition 2: obs 2"}}});
  // Findings resting only on unseen outputs are dropped and let the answer pass.
  auto unseen_only = four_shapes();
  // Output 4 is passed as unseen to every case. Both findings cite nothing else, so both are
  // dropped, and the answer passes even without markers, unlike the "no markers" case.
  unseen_only.shapes[0] = {"circular", "yes", "r", "s", "omitted:4"};
  unseen_only.conditions = {condition(1, "unmatched", "recorded_output", "omitted:4")};
  cases.push_back({"unseen only", unseen_only, 1, VerdictPass{}});

  for (const auto& c : cases) {
    EXPECT_EQ(validate_verifier_answer(c.answer, c.count, {4}, false), c.verdict) << c.name;
  }
}

TEST(GateValidate, HandBackMode) {
  VerifierAnswer malformed;
  // A malformed stop carries its own explanation, which becomes the reason of the verdict
  // unchanged.
  malformed.stop = AnswerStop::malformed;
  malformed.stop_text = "missing hand-back outcomes";
  EXPECT_EQ(validate_verifier_answer(malformed, 0, {}, true), indeterminate("missing hand-back outcomes"));
  VerifierAnswer passed;
  passed.ruled = passed.passed = true;  // shapes and conditions are not checked here
  EXPECT_EQ(validate_verifier_answer(passed, 2, {}, true), GateVerdict(VerdictPass{}));
}

TEST(GateGapLines, LinesAndVerdicts) {
  const UnseenOutputs unseen{4};
  // A missing `line` means the gap is dropped. `advisory` is set only when the reason is that all
  // its sources are unseen outputs, not when a field is empty.
  struct Case {
    AnswerGap gap;
    std::optional<std::string> line;
    bool advisory;
  };
  // Source lists tolerate spaces and a plus sign, so " omitted:+4 " still means 4. One source
  // outside the unseen set keeps the line: output:2, omitted:9, or the empty entry after a
  // trailing comma. Excerpts with no source are worded as awaiting attribution.
  const Case cases[] = {
      {{"rerun", "output:2", std::string("tests fail")}, "tests fail \u2014 clear it by: rerun", false},
      {{"", "output:2", std::string("no settles")}, std::nullopt, false},
      {{"x", "", std::string("")}, std::nullopt, false},
      {{"x", "omitted:4", std::string("g")}, std::nullopt, true},
      {{"x", " omitted:+4 ,omitted:4", std::string("g")}, std::nullopt, true},
      {{"x", "omitted:4, output:2", std::string("g")}, "g \u2014 clear it by: x", false},
      {{"x", "omitted:9", std::string("g")}, "g \u2014 clear it by: x", false},
      {{"x", "omitted:4,", std::string("g")}, "g \u2014 clear it by: x", false},
      {{"x", "output:1", SourceExcerpts{"add a flag", "no flag"}},
       "Requested \u201Cadd a flag\u201D \u2014 observed in output:1: \u201Cno flag\u201D \u2014 clear it by: x", false},
      {{"x", "", SourceExcerpts{"add a flag", "no flag"}},
       "Requested \u201Cadd a flag\u201D \u2014 excerpt awaiting attribution: \u201Cno flag\u201D \u2014 clear it by: x", false},
  };
  for (const auto& c : cases) {
    // A fresh flag for each case keeps an earlier advisory result from leaking into the next
    // check.
    bool advisory = false;
    const auto lines = gap_lines({c.gap}, unseen, advisory);
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{}) << c.gap.sources;
    EXPECT_EQ(advisory, c.advisory) << c.gap.sources;
  }

  VerifierAnswer ruled;
  ruled.ruled = true;
  // This gap has nothing that would clear it, so it gives no line, and the three checks below
  // differ only in how an empty result is judged.
  ruled.gaps = {{"", "", std::string("no settles")}};
  EXPECT_EQ(verdict_from_gaps(ruled, unseen, false), indeterminate("gaps verdict without a finding"));
  // The callback supplies a note whatever the answer holds. With one note present the verdict
  // becomes gaps with an empty list instead of indeterminate; in hand-back mode the same answer
  // passes.
  const AdvisoryNotes one_note = [](const VerifierAnswer&, const UnseenOutputs&) { return std::vector<std::string>{"n"}; };
  EXPECT_EQ(verdict_from_gaps(ruled, unseen, false, one_note), GateVerdict(VerdictGaps{}));
  EXPECT_EQ(verdict_from_gaps(ruled, unseen, true), GateVerdict(VerdictPass{}));
  // The condition number starts at one, so 2 selects "b".
  EXPECT_EQ(requirement_observation_line({"a", "b"}, 2, "seen"), "Requirement: b. Observation: seen");
}

TEST(GateNotes, RepairNotesAndIndeterminateReport) {
  const std::string two = format_repair_note(2, false);
  EXPECT_TRUE(two.starts_with("\n\n<format_violation>\nYour previous response did not match the required protocol."));
  EXPECT_NE(two.find("emit conditions 1 through 2, each exactly once (an unmatched one with its basis), all four named "
                     "evidence shapes"),
            std::string::npos);
  EXPECT_TRUE(two.ends_with("do not add alternate fields.\n</format_violation>"));
  // A count of zero needs its own wording, since "1 through 0" would make no sense as an
  // instruction.
  EXPECT_NE(format_repair_note(0, false).find("emit no condition lines (no <evidence_conditions> block was given), all"),
            std::string::npos);
  // size() counts bytes, unlike the prompt test's code-point lengths, so a non-ASCII character
  // would add more than one.
  EXPECT_EQ(format_repair_note(3, true).size(), 187u);
  EXPECT_EQ(kCitationViolationNote.size(), 537u);

  const auto report = indeterminate_verifier_report("input", "empty task or result", {});
  EXPECT_EQ(report.verdict, indeterminate("empty task or result"));
  EXPECT_EQ(report.summary, "indeterminate [input]: empty task or result");
  EXPECT_TRUE(report.notes.empty());
  // Outcomes gathered before the failure are carried into the report in their original order, so
  // work already done is still accounted for.
  const auto kept = indeterminate_verifier_report(
      "request", "verifier request failed before a usable report",
      {{record::MechanicOutcome::readback, 1}, {record::MechanicOutcome::format_repair, 1}});
  ASSERT_EQ(kept.outcomes.size(), 2u);
  EXPECT_EQ(kept.outcomes[0].first, record::MechanicOutcome::readback);

  const std::string long_reason = "a\nb" + std::string(300, 'c') + "\x7f";
  // Control characters are removed before the text is cut to 240 characters: "ab" plus 238 c.
  // Cutting first would have left one c fewer, as the line break would have used up a place. The
  // prefix is not part of the limit.
  EXPECT_EQ(indeterminate_summary("protocol", long_reason), "indeterminate [protocol]: ab" + std::string(238, 'c'));
  // The filter works on whole characters: both bytes of U+0085 go, while the two-byte U+00E9 stays
  // intact.
  EXPECT_EQ(indeterminate_summary("x", "\xC2\x85\xC3\xA9"), "indeterminate [x]: \xC3\xA9");  // C1 controls dropped
}

}  // namespace
}  // namespace wendro::supervisor::gate_answer
