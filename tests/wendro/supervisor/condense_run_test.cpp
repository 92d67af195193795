// One condense run in process, with the decision model behind the decisions
// fake: what it condenses is booked in the process-wide decision statistics
// as well as in the session's accounting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/wendro/supervisor/decision_support.hpp"
#include "wendro/accounting/accounting.hpp"
#include "wendro/session/context.hpp"
#include "wendro/supervisor/condense/condenser.hpp"
#include "wendro/supervisor/replaced_call.hpp"

namespace wendro::supervisor::condense {
namespace {

// 2,000 lines "row N value N", line 1234 reading "error: boom".
std::string rows() {
  std::string text;
  for (int n = 1; n <= 2000; ++n) {
    text += n == 1234 ? std::string("error: boom") : "row " + std::to_string(n) + " value " + std::to_string(n);
    text += '\n';
  }
  return text;
}

TEST(CondenseRun, CondensedResultsAndSavedTokensReachTheProcessStatistics) {
  wendro::testing::TempDir dir;
  wendro::testing::ScopedEnv data{{"WENDRO_DATA_DIR", dir.path().string()}};
  test::DecisionService service;
  service.fake.set_confidences([](const std::string&) { return 0.0; });  // no chunk is worth keeping
  config::LoadedConfig config;
  static_cast<config::ConfigFile&>(config) = service.config;
  config.condense.enabled = true;
  config.condense.tokens_threshold = 1000;

  session::LiveSession live;
  live.id = "condense-run";
  live.data.allowed_effects["tool.after"] = {"replace"};
  live.data.can_read_saved_output = true;
  std::vector<ToolResultView> results{{"Bash", "c1", rows(), false, false, false},
                                      {"Read", "c2", "short", false, false, false}};
  const std::vector<CondenseCall> calls{{"c1", {{"command", "dump rows"}}}, {"c2", {{"file_path", "a"}}}};

  const DecisionStatistics before = decision_statistics();
  std::vector<hooks::ReplaceResult> replaced;
  {
    session::SessionIdScope scope(live.id);
    accounting::AccountingSessionScope accounting(live.id);
    replaced = condense_tool_output(results, {0}, calls, "", live, config);
  }
  const DecisionStatistics after = decision_statistics();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].call_id, "c1");
  EXPECT_EQ(after.condensed - before.condensed, 1u);
  // The same saving the session's accounting books for the turn.
  EXPECT_GT(live.data.turn.saved_pending, 1000u);
  EXPECT_EQ(after.saved_tokens - before.saved_tokens, live.data.turn.saved_pending);

  // A run that condenses nothing adds nothing.
  {
    session::SessionIdScope scope(live.id);
    accounting::AccountingSessionScope accounting(live.id);
    EXPECT_TRUE(condense_tool_output(results, {1}, calls, "", live, config).empty());
  }
  const DecisionStatistics unchanged = decision_statistics();
  EXPECT_EQ(unchanged.condensed, after.condensed);
  EXPECT_EQ(unchanged.saved_tokens, after.saved_tokens);
}

}  // namespace
}  // namespace wendro::supervisor::condense
