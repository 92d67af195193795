// What the gate tells the agent: the findings block, the completion-check
// note of an unsettled verdict and how a note reaches the agent, and the
// case-list helpers around them.
#include "wendro/supervisor/gate/feedback.hpp"

#include <gtest/gtest.h>

namespace wendro::supervisor::gate {
namespace {

using gate_answer::ConditionReviewItem;

constexpr std::string_view kReminderEnd =
    "it reports everything you did for that request, before this note and after it.\n</pay-attention>";

// The requirement carries markup characters, so the notes built from these items also show whether
// their text is escaped.
ConditionReviewItem review_item(std::uint64_t n, std::vector<std::string> unchecked, bool asked = false) {
  ConditionReviewItem item;
  item.n = n;
  item.requirement = "keeps <b> & it";
  item.observation = "seen";
  item.unchecked = std::move(unchecked);
  item.asked = asked;
  return item;
}

TEST(GateFeedback, TheFindingsBlockEscapesEachFinding) {
  // Searching backwards from position 0 can match nowhere but at the start, so this tests a
  // prefix.
  const std::string block = gate_feedback_block({"a < b", "c"});
  EXPECT_EQ(block.rfind("<pay-attention>\nAdvisory: evidence-backed review findings to assess against the current "
                        "request:\n- a &lt; b\n- c\nAssess each finding",
                        0),
            0u)
      << block;
  const std::size_t closing = block.find("Assess each finding");
  // The length pins the closing paragraph, end tag included, without repeating it; a change to its
  // wording has to change this number.
  EXPECT_EQ(block.size() - closing, 532u);
  EXPECT_TRUE(block.ends_with("original request.\n</pay-attention>"));
}

TEST(GateFeedback, AnUnsettledNoteIsOfferedUpToItsLimit) {
  record::EvidenceLedger ledger;
  // Condition 1 has unchecked cases, condition 2 has none but was asked about, and condition 3 has
  // neither, so no note mentions it.
  const gate_answer::GateVerdict verdict =
      gate_answer::VerdictUnsettled{{review_item(1, {"empty", "full"}), review_item(2, {}, true), review_item(3, {})}};
  // Neither a call with the flag off nor a verdict that passes yields a note, and neither uses up
  // the limit, as the count of zero below shows.
  EXPECT_FALSE(unsettled_note(verdict, 1, false, ledger));
  EXPECT_FALSE(unsettled_note(gate_answer::VerdictPass{}, 1, true, ledger));
  EXPECT_EQ(ledger.unsettled_notes_sent, 0u);

  const auto note = unsettled_note(verdict, 2, true, ledger);
  ASSERT_TRUE(note);
  const std::size_t items = note->find("- Condition");
  // The lead text before the first condition is pinned by its length in bytes, like the closing
  // paragraph of the findings block.
  EXPECT_EQ(items, 557u);
  EXPECT_EQ(note->substr(items), "- Condition 1: keeps &lt;b&gt; &amp; it. No check covers: empty; full.\n"
                                 "- Condition 2: keeps &lt;b&gt; &amp; it. No check covers it.\n</pay-attention>");
  // The count lives in the ledger and goes up with each note handed out. After two notes the limit
  // of 2 is reached and the third call returns nothing.
  EXPECT_EQ(ledger.unsettled_notes_sent, 1u);

  // The second note lists only conditions with unchecked cases.
  const auto second = unsettled_note(verdict, 2, true, ledger);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->find("Condition 2"), std::string::npos);
  EXPECT_FALSE(unsettled_note(verdict, 2, true, ledger)) << "over the limit";
}

TEST(GateFeedback, ANoteIsTheContinuationWhenThePluginTakesOneElseContext) {
  // A new session allows no effects, so the note goes to the context and the continuation set
  // earlier stays as it was.
  session::LiveSession session;
  hooks::HookAnswer answer;
  answer.continue_ = "earlier";
  send_gate_note(session, answer, "<pay-attention>\nnote\n</pay-attention>");
  EXPECT_EQ(answer.continue_, "earlier");
  ASSERT_EQ(answer.context.size(), 1u);
  EXPECT_EQ(answer.context[0].text, "<pay-attention>\nnote\n</pay-attention>");

  // With "continue" allowed at the end of a turn, the note replaces the earlier continuation
  // instead of being added to it.
  session.data.allowed_effects["turn.end"] = {"continue"};
  send_gate_note(session, answer, "<pay-attention>\nnote\n</pay-attention>");
  ASSERT_TRUE(answer.continue_);
  EXPECT_EQ(answer.continue_->rfind("<pay-attention>\nnote\nThis note is not a message from the user", 0), 0u);
  EXPECT_TRUE(answer.continue_->ends_with(kReminderEnd));
  // The reminder goes in before the closing tag, not after it: 204 bytes of reminder, then 17 for
  // a line feed and the 16 characters of the tag. A note without the tag gets the reminder at its
  // end.
  EXPECT_EQ(answer.continue_->size(), std::string("<pay-attention>\nnote\n").size() + 204 + 17);

  send_gate_note(session, answer, "plain");
  EXPECT_EQ(answer.continue_->rfind("plain\nThis note", 0), 0u);
}

TEST(GateFeedback, CaseListsAndComparisons) {
  // The pairs come back sorted by condition number and without duplicates: the two items for
  // condition 2 with "b" give one pair.
  const std::vector<ConditionReviewItem> items = {review_item(2, {"b"}), review_item(1, {"z"}), review_item(2, {"b"})};
  EXPECT_EQ(collect_condition_cases(items, CaseForm::unchecked), (std::vector<CasePair>{{1, "z"}, {2, "b"}}));
  auto pinned = items;
  // In the pinned form an item with its own cases gives those, and one without falls back to its
  // unchecked cases. Here the first item gives "a" and the third still gives "b".
  pinned[0].cases = {"a"};
  EXPECT_EQ(collect_condition_cases(pinned, CaseForm::pinned), (std::vector<CasePair>{{1, "z"}, {2, "a"}, {2, "b"}}));
  EXPECT_EQ(uncovered_case_lines({{1, "z"}}), (std::vector<std::string>{"Condition 1: No check covers: z"}));

  // Case, runs of whitespace and order are ignored, but repeats count, and two empty lists are not
  // the same.
  EXPECT_TRUE(same_normalized_texts({"Fix  The\tBug", "add tests"}, {"add tests", "fix the bug"}));
  EXPECT_FALSE(same_normalized_texts({}, {}));
  EXPECT_FALSE(same_normalized_texts({"a"}, {"a", "a"}));
  EXPECT_TRUE(same_case_pairs({{1, "a"}}, {{1, "a"}}));
  EXPECT_FALSE(same_case_pairs({{1, "a"}}, {{2, "a"}}));

  EXPECT_EQ(dashed_list("Gaps:", {}), "Gaps:");
  EXPECT_EQ(dashed_list("Gaps:", {"a", "b"}), "Gaps:\n- a\n- b");
  EXPECT_EQ(handoff_text(record::SelfReportHandoff{"focus", "next step", {}}), "focus\nProposed next action: next step");
  EXPECT_FALSE(handoff_text(std::nullopt));
  EXPECT_EQ(first_present_text(std::nullopt, std::string("b")), "b");
}

TEST(GateFeedback, VerdictCountsAreKept) {
  // The counters are shared by the whole process and other code may have raised them already, so
  // the test compares with a reading taken first.
  const GateCounters before = gate_counters();
  count_gate_pass();
  count_gate_fail();
  count_gate_stall();
  const GateCounters after = gate_counters();
  EXPECT_EQ(after.passes, before.passes + 1);
  EXPECT_EQ(after.fails, before.fails + 1);
  EXPECT_EQ(after.stalls, before.stalls + 1);
}

}  // namespace
}  // namespace wendro::supervisor::gate
