// What the verifier is shown of the recorded outputs, and which findings the
// evidence confirms.
#include <gtest/gtest.h>

#include "wendro/supervisor/gate/confirm.hpp"
#include "wendro/supervisor/gate/readback.hpp"

namespace wendro::supervisor::gate {
namespace {

namespace ga = gate_answer;
using Texts = std::vector<std::string>;

// `bytes` is the recorded size and is independent of the text a test puts in `grounds`, so an
// entry can claim 10 bytes while its text is longer, or has not been kept at all.
record::LedgerEntry ledger_entry(std::uint64_t n, std::uint64_t bytes, bool error = false) {
  record::LedgerEntry e;
  e.last_sequence = n;
  e.tool = "Bash";
  e.args = "cmd " + std::to_string(n);
  e.bytes = bytes;
  e.error = error;
  return e;
}

TEST(GateReadback, TheBlockAndItsRanges) {
  record::EvidenceLedger ledger;
  ledger.entries = {ledger_entry(4, 3)};
  // Output 5 has text but no ledger entry, so it is rendered without an <action> element. Output 9
  // has neither and gets the "not retained" notice. An empty text still counts as retained.
  const std::vector<record::NumberedText> grounds{{4, "a<b"}, {5, ""}};
  // Outputs appear in the order requested, 4, 9, 5, not sorted by sequence number.
  const ShownText shown = render_readback_evidence(ledger, grounds, {4, 9, 5});
  EXPECT_EQ(shown.text,
            "\n\n<readback_evidence>\n<action seq=\"4\">Tool: Bash\n<arguments>cmd 4</arguments></action>\n"
            "<output seq=\"4\" retained=\"yes\">\na&lt;b\n</output>\n"
            "<output seq=\"9\" retained=\"no\">This action's output was not retained. Its absence is a limit of the "
            "runtime's retention, and says nothing about what the action returned.</output>\n"
            "<output seq=\"5\" retained=\"yes\">\n\n</output>\n</readback_evidence>");
  ASSERT_EQ(shown.ranges.size(), 1u);  // an empty output gets no range
  // Ranges are half-open offsets into the rendered block, taken after escaping: the three
  // characters of "a<b" cover seven here minus one for the kept letters, so a range must not be
  // applied to the raw output.
  const auto [start, end] = shown.ranges.at(4).at(0);
  EXPECT_EQ(shown.text.substr(start, end - start), "a&lt;b");
}

TEST(GateReadback, VisibilityOfEachRecordedOutput) {
  VerifierRunInput input;
  // Entry 4 has a size of zero and entry 6 is marked as an error; the other entries differ only in
  // what is retained or shown for them.
  input.ledger.entries = {ledger_entry(1, 10), ledger_entry(2, 10), ledger_entry(3, 10), ledger_entry(4, 0),
                          ledger_entry(5, 10), ledger_entry(6, 10, true), ledger_entry(7, 10)};
  // Outputs 2 and 3 sit on either side of the readback limit: 6,000 characters are shown whole,
  // while 6,001 lose their middle.
  input.grounds = {{1, "shown in the ground truth"}, {2, std::string(6'001, 'x')}, {3, std::string(6'000, 'y')},
                   {5, "retained, shown nowhere"}, {6, "a failed call"}};
  // Output 1 is in both the ground truth and the readback, and the ground-truth label wins. Output
  // 7 has a range but no retained text, which shows that the range alone is enough for that label.
  input.ground_truth.ranges[1] = {{0, 1}};
  input.ground_truth.ranges[7] = {{0, 1}};
  const ShownText readback = render_readback_evidence(input.ledger, input.grounds, {1, 2, 3});
  const OutputVisibility seen = classify_output_visibility(input, readback);
  const VisibilityList expected{{1, "excerpt visible in ground truth"},
                                {2, "partial: readback middle omitted"},
                                {3, "visible in readback"},
                                {4, "empty output"},
                                {5, "not shown in readback or ground truth"},
                                {6, "not shown in readback or ground truth"},
                                {7, "excerpt visible in ground truth"}};
  EXPECT_EQ(seen.list, expected);
  // A partly shown output such as 2 counts as seen, and an empty one such as 4 has nothing to
  // miss. That leaves 5, which succeeded, has content and was shown nowhere.
  EXPECT_EQ(seen.unseen, (ga::UnseenOutputs{5}));  // a failed call is never unseen

  // An excerpt without a known source might belong to any output not otherwise shown, so none can
  // be declared unseen. The set stays empty even though this call passes an empty readback.
  input.ground_truth.unattributed_excerpt = true;
  input.ledger.entries.push_back(ledger_entry(8, 10));
  const OutputVisibility unknown = classify_output_visibility(input, ShownText{});
  EXPECT_TRUE(unknown.unseen.empty());
  // The list follows ledger order, so index 3 is entry 4 and index 7 the newly added entry 8.
  // Emptiness is known from the recorded size and is reported ahead of the unknown state.
  EXPECT_EQ(unknown.list[3].second, "empty output");
  EXPECT_EQ(unknown.list[7].second, "visibility unknown: emitted excerpt lacks provenance");
  EXPECT_EQ(render_output_visibility({{8, "empty output"}}),
            "\n\n<output_visibility>\n#8: empty output\n</output_visibility>");
}

// Condition 2 is unmatched on the evidence of output 7, which shows its quote.
struct ConfirmFixture {
  VerifierRunInput input;
  ga::VerifierAnswer answer;
  ConfirmFixture() {
    input.blocks.original_request = "make the parser reject empty files";
    // Condition numbers start at one, so condition 2 refers to the second item, "empty files are
    // rejected".
    input.blocks.checklist = {"it builds", "empty files are rejected"};
    input.ledger.entries = {ledger_entry(7, 30)};
    // The quote in the answer must occur in this text for the finding to be confirmed; changing
    // either string alone breaks the fixture.
    input.grounds = {{7, "error: empty file accepted silently"}};
    answer.conditions.push_back(
        {2, "unmatched", "\"empty file accepted silently\"", "recorded_output", "output:7", Texts{}});
  }
};

TEST(GateConfirmation, ConfirmedFindingsAndNotes) {
  // `notes` lists the findings that were rejected, while `verdict` holds what is left after
  // confirmation.
  struct Case {
    Texts findings;
    ga::GateVerdict verdict;
    Texts notes;
  };
  // A finding is tied back to its condition through this exact line, the same form that answer
  // validation produces. A text that matches no condition, such as "made up", cannot be confirmed.
  const std::string condition = "Unmatched condition 2: \"empty file accepted silently\"";
  // A confirmed finding is rewritten: the number 2 is replaced by the checklist text it points to,
  // followed by the quoted observation.
  const std::string confirmed = "Requirement: empty files are rejected. Observation: \"empty file accepted silently\"";
  // The repeated finding shows that one condition confirms one finding; the second copy becomes a
  // note. With no proposed findings the reason differs from the one given when all of them were
  // rejected.
  const Case cases[] = {
      {{condition}, ga::VerdictGaps{{confirmed}}, {}},
      {{condition, condition}, ga::VerdictGaps{{confirmed}}, {"unconfirmed finding: " + condition}},
      {{"made up"}, ga::VerdictIndeterminate{"no current recorded observation supports the proposed findings"},
       {"unconfirmed finding: made up"}},
      {{}, ga::VerdictIndeterminate{"no finding the agent can act on"}, {}},
  };
  for (const auto& c : cases) {
    ConfirmFixture f;
    Texts notes;
    EXPECT_EQ(confirm_findings(ga::VerdictGaps{c.findings}, f.answer, f.input, notes), c.verdict);
    EXPECT_EQ(notes, c.notes);
  }
  ConfirmFixture f;
  f.answer.conditions[0].basis = "absent_action";  // an action that never ran is not charged to the agent
  Texts notes;
  EXPECT_EQ(confirm_findings(ga::VerdictGaps{{condition}}, f.answer, f.input, notes),
            ga::GateVerdict{ga::VerdictIndeterminate{"no current recorded observation supports the proposed findings"}});
}

TEST(GateConfirmation, AdvisoryNotesAndAttribution) {
  ga::VerifierAnswer answer;
  // A condition without a number is printed as "?". Condition 4 cites output 3, which the call
  // below passes as unseen.
  answer.conditions = {{std::nullopt, "unknown", "obs a", "", "", Texts{}},
                       {3, "unmatched", "obs b", "inference", "", Texts{}},
                       {4, "unmatched", "obs c", "recorded_output", "omitted:3", Texts{}}};
  answer.shapes = {{"circular", "unknown", "why", "", ""}, {"acceptance-only", "yes", "because", "", "output:1"}};
  // The first gap also has no closing observation, yet it gets only the "outside gate view" note,
  // so that check takes precedence. Notes come out as conditions, then shapes, then gaps.
  answer.gaps = {{"", "omitted:3", ga::GapDetail{std::string("gap one")}}, {"", "output:1", ga::GapDetail{std::string("gap two")}}};
  EXPECT_EQ(collect_advisory_notes(answer, {3}),
            (Texts{"condition ? unsettled: obs a", "condition 3 suspected by inference only: obs b",
                   "condition 4 output outside gate view: obs c", "circular unsettled: why",
                   "acceptance-only names no closing observation: because", "gap output outside gate view: gap one",
                   "gap names no closing observation: gap two"}));

  ConfirmFixture f;
  f.input.blocks.final_message = "The parser still says: could not open config";
  // All three gaps quote the same request text; the second excerpt, the observed one, decides
  // which source is filled in.
  std::vector<ga::AnswerGap> gaps{
      {"", "", ga::GapDetail{ga::SourceExcerpts{"reject empty files", "empty file accepted silently"}}},
      {"", "", ga::GapDetail{ga::SourceExcerpts{"reject empty files", "could not open config"}}},
      {"", "", ga::GapDetail{ga::SourceExcerpts{"reject empty files", "accepted sil"}}}};
  // Sources are written into the gaps in place. The excerpt is looked up both in the recorded
  // output and in the final message: "could not open config" is only in the latter.
  attribute_gap_sources(gaps, f.input, render_readback_evidence(f.input.ledger, f.input.grounds, {7}));
  EXPECT_EQ(gaps[0].sources, "output:7");
  EXPECT_EQ(gaps[1].sources, "final_message");
  EXPECT_EQ(gaps[2].sources, "output:7");  // 12 characters are enough
  // No repair is needed because the fixture's quoted observation is present in output 7.
  EXPECT_FALSE(needs_quote_repair(f.answer, f.input));
}

}  // namespace
}  // namespace wendro::supervisor::gate
