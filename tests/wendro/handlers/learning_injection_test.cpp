// Learning injection in process: the gate, and what a recall result leaves
// in the turn, the stats and the answer.
#include <gtest/gtest.h>

#include "wendro/handlers/learning_injection.hpp"
#include "wendro/handlers/session_start.hpp"

namespace wendro::handlers {
namespace {

const std::string kInjectionSentence =
    " Include an applied rule's ID in the hidden self-report `memories` array.";

RecallResult injection_result(std::string note) {
  RecallResult result;
  result.pack = "pack." + kInjectionSentence;
  result.note = std::move(note);
  result.items = {{.first_ref = "R1", .second_ref = "C1", .lesson_id = "L1", .user_wide = true, .given_now = true},
                  {.first_ref = "R2", .second_ref = "C2", .lesson_id = "L2",
                   .user_rule = record::UserRuleProvenance{.quote = "q"}}};
  return result;
}

TEST(LearningInjection, AResultSetsTheTurnStatsAndNote) {
  auto s = session::attach_session_state("li1", "m", nullptr);
  s.data.turn.pending_recall = true;
  record::Message pack;
  pack.role = "user";
  pack.name = "__active_memory_pack";
  s.data.messages.push_back(pack);
  record::Message answered;
  answered.role = "assistant";
  s.data.messages.push_back(answered);
  hooks::HookAnswer answer;
  take_in_recall_result(s, injection_result("note." + kInjectionSentence), answer);

  const record::TurnState& turn = s.data.turn;
  EXPECT_TRUE(turn.learning_injected);
  EXPECT_FALSE(turn.pending_recall);
  EXPECT_EQ(turn.active_memory_pack, "pack.");  // the agent has answered and has no status line
  EXPECT_EQ(answer.note, std::vector<std::string>{"note."});
  EXPECT_EQ(turn.user_wide_rules, std::vector<std::string>{"C1"});
  ASSERT_EQ(turn.active_user_rules.size(), 1u);
  EXPECT_EQ(turn.active_user_rules[0].first, "R2");
  EXPECT_EQ(turn.recalled_refs.size(), 2u);
  EXPECT_EQ(turn.shown_lessons.in_history.size(), 2u);
  EXPECT_EQ(s.data.messages.size(), 1u);  // the old pack message is gone
  EXPECT_EQ(s.data.info.learning_stats.packs, 1u);
  EXPECT_EQ(s.data.info.learning_stats.items, 1u);
  EXPECT_GT(s.data.info.learning_stats.tokens, 0u);
}

TEST(LearningInjection, AnEmptyNoteUpdatesTheTurnButCountsNothing) {
  auto s = session::attach_session_state("li2", "m", nullptr);
  hooks::HookAnswer answer;
  take_in_recall_result(s, injection_result(""), answer);
  EXPECT_TRUE(s.data.turn.learning_injected);
  EXPECT_EQ(s.data.turn.active_memory_pack, "pack." + kInjectionSentence);  // no assistant message yet
  EXPECT_TRUE(answer.note.empty());
  EXPECT_EQ(s.data.info.learning_stats.packs, 0u);
}

TEST(LearningInjection, SelfReportSentencesAreRemovedWhereverTheyStand) {
  EXPECT_EQ(strip_self_report_sentences("a." + kInjectionSentence + " b." + kInjectionSentence), "a. b.");
  EXPECT_EQ(strip_self_report_sentences("Include it."), "Include it.");
}

}  // namespace
}  // namespace wendro::handlers
