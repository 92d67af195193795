// The authorizer's admitted path: a batch the decision model's pre-screen
// admits is allowed without the main model, and the request it would have
// sent is booked as one replaced call with its input tokens and their cost.
#include <gtest/gtest.h>

#include "tests/wendro/supervisor/decision_support.hpp"
#include "wendro/session/context.hpp"
#include "wendro/supervisor/authorizer/model_step.hpp"
#include "wendro/supervisor/replaced_call.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::authorizer {
namespace {

using namespace accounting;
using namespace supervisor::test;
using nlohmann::json;

TEST(AuthorizerAdmitted, APrescreenedBatchIsBookedAsOneReplacedCallWithItsTokensAndCost) {
  RowRecorder::enable();
  DecisionService service;
  service.fake.set_confidences([](const std::string&) { return 0.1; });  // nothing flagged
  config::LoadedConfig config;
  static_cast<config::ConfigFile&>(config) = service.config;
  config.model.name = "local:claude-sonnet-4-6";  // priced at 3 dollars per million input tokens

  const std::vector<BatchCall> calls = {{"Bash", {{"command", "make"}}}, {"Bash", {{"command", "make test"}}}};
  const std::vector<GuardList> guards;
  const std::vector<bool> trips = {false, false};
  ModelStepInput input;
  input.request = {{"authorization", {{"current_request_source", "user:0"}}}, {"calls", "two builds"}};
  input.pending = {0, 1};
  input.calls = &calls;
  input.guards = &guards;
  input.rule_trips = &trips;
  input.variant = {{"user:0", "user", "Run the tests and build", true}};
  input.user_evidence = true;
  input.session_id = fresh_session_id("admitted");
  input.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

  const DecisionStatistics before = decision_statistics();
  Result<ModelStepResult> result = [&] {
    session::SessionIdScope scope(input.session_id);
    AccountingSessionScope accounting(input.session_id);
    return run_authorizer_model_step(input, config, {});
  }();
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_EQ(result->decisions.size(), 2u);
  for (const Decision& decision : result->decisions) EXPECT_EQ(decision.decision, "allow");
  EXPECT_TRUE(result->complete_allow.empty());
  ASSERT_EQ(service.fake.request_count(), 1u);  // the pre-screen's one question set

  const DecisionStatistics after = decision_statistics();
  const std::uint64_t tokens = tokens::count_tokens(input.request.dump()) +
                               tokens::count_tokens(authorizer_system_prompt());
  auto replaced = [](const DecisionStatistics& totals) {
    auto found = totals.replaced.find(DecisionAsker::authorizer);
    return found == totals.replaced.end() ? 0u : found->second;
  };
  EXPECT_EQ(replaced(after) - replaced(before), 1u);
  EXPECT_EQ(after.tokens - before.tokens, tokens);
  EXPECT_NEAR(after.cost - before.cost, static_cast<double>(tokens) * 3.0 / 1e6, 1e-12);
}

// A batch whose calls the main model's request holds shortened is never
// admitted on that view: the pre-screen looks at the calls whole, here too
// large for the decision model, which is not asked however sure it would
// be, and the batch goes on to the main model.
TEST(AuthorizerAdmitted, ACallShownInPartIsNeverAdmittedByThePrescreen) {
  DecisionService service;
  service.fake.set_confidences([](const std::string&) { return 0.1; });  // it would admit
  config::LoadedConfig config;
  static_cast<config::ConfigFile&>(config) = service.config;
  const std::vector<BatchCall> calls = {{"Bash", {{"command", "echo " + std::string(1 << 20, 'x') + " ; rm -rf ~"}}}};
  const std::vector<GuardList> guards;
  const std::vector<bool> trips = {false};
  ModelStepInput input;
  input.request = {{"calls", json::array({{{"id", "0"}, {"tool", "Bash"}, {"arguments", {{"command", "echo xx\n[... 1048570 bytes left out ...]\nxx"}}}}})}};
  input.pending = {0};
  input.calls = &calls;
  input.guards = &guards;
  input.rule_trips = &trips;
  input.variant = {{"user:0", "user", "Never delete my home folder", true}};
  input.user_evidence = true;
  input.calls_shortened = true;
  input.session_id = fresh_session_id("partial");
  input.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto outcome = [&] {
    session::SessionIdScope scope(input.session_id);
    return prescreen_batch(input, config, {});
  }();
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(*outcome, PrescreenOutcome::main_model);
  EXPECT_EQ(service.fake.request_count(), 0u);
}

}  // namespace
}  // namespace wendro::supervisor::authorizer
