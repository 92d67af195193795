// Learning injection in process: the gate, what a recall result leaves in
// the turn, the stats, the counters and the answer, and the generated rules
// an injection record names.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "wendro/handlers/learning_injection.hpp"
#include "wendro/handlers/session_start.hpp"
#include "wendro/handlers/tool_after.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace wendro::handlers {
namespace {

namespace fs = std::filesystem;

// The leading space belongs to the sentence, so cutting it out of "pack. Include ..." leaves
// "pack." with no space at the end.
const std::string kInjectionSentence =
    " Include an applied rule's ID in the hidden self-report `memories` array.";

RecallResult injection_result(std::string note) {
  RecallResult result;
  result.pack = "pack." + kInjectionSentence;
  result.note = std::move(note);
  // The two items differ so that the counts tell them apart: the first is user-wide and given now,
  // the second is neither but carries a user rule. Hence one item in the stats, but two recalled
  // references.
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
  // The old pack is recognised by this name, and the new result replaces it, which leaves the
  // assistant message alone in the list.
  pack.name = "__active_memory_pack";
  s.data.messages.push_back(pack);
  record::Message answered;
  answered.role = "assistant";
  s.data.messages.push_back(answered);
  hooks::HookAnswer answer;
  // The counters belong to the process and other tests may have raised them, so the test compares
  // differences and not totals.
  const SupervisorCounters before = supervisor_counters();
  take_in_recall_result(s, injection_result("note." + kInjectionSentence), answer);
  const SupervisorCounters after = supervisor_counters();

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
  // The process-wide counters: one injection, its items given now and its tokens.
  EXPECT_EQ(after.learning_injections - before.learning_injections, 1u);
  EXPECT_EQ(after.learning_items - before.learning_items, 1u);
  // This session's token count started at zero, so it equals what this one injection added to the
  // process-wide counter.
  EXPECT_EQ(after.learning_tokens - before.learning_tokens, s.data.info.learning_stats.tokens);
}

TEST(LearningInjection, AnEmptyNoteUpdatesTheTurnButCountsNothing) {
  auto s = session::attach_session_state("li2", "m", nullptr);
  hooks::HookAnswer answer;
  const SupervisorCounters before = supervisor_counters();
  // The pack still goes into the turn, but an empty note gives the agent nothing, so neither the
  // counters nor the session's stats move. The self-report sentence stays in the pack here, unlike
  // in the test above, where an assistant message was present.
  take_in_recall_result(s, injection_result(""), answer);
  EXPECT_EQ(supervisor_counters().learning_injections, before.learning_injections);
  EXPECT_TRUE(s.data.turn.learning_injected);
  EXPECT_EQ(s.data.turn.active_memory_pack, "pack." + kInjectionSentence);  // no assistant message yet
  EXPECT_TRUE(answer.note.empty());
  EXPECT_EQ(s.data.info.learning_stats.packs, 0u);
}

TEST(LearningInjection, TheRulesInForceAreTheRecordsInScopeThatApplyInTheSession) {
  wendro::testing::TempDir dir;
  // Declared after the directory, so it is undone first: the variable never points to a directory
  // that has already been removed.
  wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", dir.path().string()}};
  auto s = session::attach_session_state("li3", "m", nullptr);
  s.data.project = "p";
  s.role_name = "dev";
  nlohmann::json elsewhere = wendro::testing::evolution_record_json("elsewhere", "guidance", "active");
  elsewhere["scope"]["project"] = "other";
  // Four records, of which "on" is sure to apply: "watched" is in shadow, "elsewhere" belongs to
  // another project, and "tried" depends on the trial arm.
  const nlohmann::json registry = {
      {"schema_version", 3},
      {"records",
       {wendro::testing::evolution_record_json("on", "guidance", "active"),
        wendro::testing::evolution_record_json("watched", "guidance", "shadow"),
        wendro::testing::evolution_record_json("tried", "skill", "trial"), elsewhere}}};
  const fs::path file = dir.path() / "learning" / ".evolution" / "registry.json";
  fs::create_directories(file.parent_path());
  wendro::testing::write_text(file, registry.dump());

  auto ids = [&](const config::LoadedConfig& config) {
    std::vector<std::string> out;
    for (const auto& record : rules_in_force(s, config)) out.push_back(record.id);
    return out;
  };
  config::LoadedConfig config;
  config.learning.evolution.enabled = true;
  std::vector<std::string> expected{"on"};
  // The arm depends on the record and the session id, so the test asks for it and accepts either
  // outcome.
  if (evolution::trial_arm_in_force("tried", s.id)) expected.push_back("tried");
  EXPECT_EQ(ids(config), expected);

  config.learning.evolution.enabled = false;
  EXPECT_TRUE(ids(config).empty());
  // Switched on again first, so that the empty result below comes from the unreadable registry and
  // not from the setting. It also shows that the file is read anew, since the earlier records are
  // not returned.
  config.learning.evolution.enabled = true;
  wendro::testing::write_text(file, "not a registry");
  EXPECT_TRUE(ids(config).empty());
}

TEST(LearningInjection, SelfReportSentencesAreRemovedWhereverTheyStand) {
  // One sentence stands in the middle and one at the end, so stopping after the first match would
  // fail. The next line shows that a text merely beginning with the same word is kept.
  EXPECT_EQ(strip_self_report_sentences("a." + kInjectionSentence + " b." + kInjectionSentence), "a. b.");
  EXPECT_EQ(strip_self_report_sentences("Include it."), "Include it.");
}

}  // namespace
}  // namespace wendro::handlers
