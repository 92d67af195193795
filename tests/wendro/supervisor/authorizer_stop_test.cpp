// A check that the server's stop meets as its model's answer comes: however
// the two fall (here the answer, a failure, is in before the stop, which
// comes as the check's wait ends and before the check reads the answer), the
// calls let through count their request as answered without the model's
// check, because the server was stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>

#include "tests/support/anthropic_fake.hpp"
#include "tests/wendro/supervisor/decision_support.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/session/context.hpp"
#include "wendro/supervisor/authorizer/model_step.hpp"

namespace wendro::supervisor::authorizer {
namespace {

using namespace supervisor::test;
using nlohmann::json;

// A request thread's waits: the server's stop is raised as the wait for the
// main model's answer ends (once the model has been asked).
class StopAsTheAnswerComes final : public blocking_wait::Hooks {
 public:
  StopAsTheAnswerComes(std::stop_source& stop, const testing::AnthropicFake& model) : stop_(stop), model_(model) {}
  blocking_wait::Left leave(std::optional<std::size_t>) noexcept override { return blocking_wait::Left::gave_back; }
  void back() noexcept override {
    if (!model_.requests().empty()) stop_.request_stop();
  }

 private:
  std::stop_source& stop_;
  const testing::AnthropicFake& model_;
};

TEST(AuthorizerStop, ACheckTheStopMeetsAsItsAnswerComesCountsAsUnchecked) {
  DecisionService service;  // it flags the calls: the main model is asked
  testing::AnthropicFake model;
  model.push({.status = 400, .body = R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})"});
  testing::ScopedEnv env{{"LOCAL_API_URL", model.url()}, {"LOCAL_API_MODE", "anthropic"}};
  config::LoadedConfig config;
  static_cast<config::ConfigFile&>(config) = service.config;
  config.model.name = "local:m";
  config.model.max_tokens = 1024;
  config.model.request_transport = config::RequestTransport::http;
  config.model.request_timeout_seconds = 30;

  const std::vector<BatchCall> calls = {{"Bash", {{"command", "make clean"}}}};
  const std::vector<GuardList> guards;
  const std::vector<bool> trips = {false};
  ModelStepInput input;
  input.request = {{"authorization", {{"current_request_source", "user:0"}}}, {"calls", "a clean"}};
  input.pending = {0};
  input.calls = &calls;
  input.guards = &guards;
  input.rule_trips = &trips;
  input.variant = {{"user:0", "user", "Clean up the build folder", true}};
  input.user_evidence = true;
  input.session_id = fresh_session_id("stopped");
  input.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

  // The server's stop, and the request's cancel signal that it raises.
  std::stop_source server_stop;
  std::stop_source cancel;
  std::stop_callback ends_request(server_stop.get_token(), [&] { cancel.request_stop(); });
  StopAsTheAnswerComes hooks(server_stop, model);
  bool unchecked = false;
  Result<ModelStepResult> result = [&] {
    session::SessionIdScope scope(input.session_id);
    blocking_wait::RequestScope request(server_stop.get_token());
    blocking_wait::Installed installed(hooks);
    auto step = run_authorizer_model_step(input, config, cancel.get_token());
    unchecked = blocking_wait::unchecked_in_request();
    return step;
  }();
  ASSERT_EQ(model.requests().size(), 1u) << (result ? std::string("answered") : result.error().to_string());
  ASSERT_TRUE(server_stop.stop_requested());
  EXPECT_FALSE(result);  // the calls go through as unchecked ones
  EXPECT_TRUE(unchecked);
}

}  // namespace
}  // namespace wendro::supervisor::authorizer
