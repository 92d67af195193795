// The request-before handler in process: a cancelled request is refused, a
// follow-up takes no user turn in, a turn start does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/core/background_jobs.hpp"
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;

hooks::HookEvent before_event(const std::string& session, const std::string& phase, bool with_message = true) {
  const json message = {{"role", "user"}, {"content", "build it"}, {"timestamp", 1}};
  json p = {{"session_id", session}, {"role", ""},         {"workdir", "/w"},
            {"project", "p"},        {"phase", phase},     {"turn", "user"},
            {"messages", with_message ? json::array({message}) : json::array()}};
  auto event = hooks::read_hook_event("request.before", p);
  EXPECT_TRUE(event) << (event ? "" : event.error().message);
  return *event;
}

TEST(RequestBefore, ACancelledRequestIsRefused) {
  auto s = session::attach_session_state("rb1", "m", nullptr);
  std::stop_source cancel;
  cancel.request_stop();
  auto answer = dispatch_hook_event(before_event("rb1", "turn_start"), s, config::LoadedConfig{}, cancel.get_token());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "the agent stopped waiting for this request");
}

TEST(RequestBefore, OnlyAFullRequestTakesTheUserTurnIn) {
  config::LoadedConfig config;
  config.gate.enabled = true;
  auto s = session::attach_session_state("rb2", "m", nullptr);
  ASSERT_TRUE(dispatch_hook_event(before_event("rb2", "follow_up"), s, config, {}));
  EXPECT_FALSE(s.data.info.authorization.initialized);
  EXPECT_TRUE(s.data.resolutions.empty());

  ASSERT_TRUE(dispatch_hook_event(before_event("rb2", "turn_start", false), s, config, {}));
  EXPECT_TRUE(s.data.info.authorization.initialized);
  ASSERT_EQ(s.data.info.authorization.users.size(), 1u);
  ASSERT_EQ(s.data.resolutions.size(), 1u);
  EXPECT_TRUE(s.data.resolutions[0].classification_started);
  // The resolution job it started ends before the test does.
  BackgroundJobs::instance().wait_until_idle("rb2");
}

}  // namespace
}  // namespace wendro::handlers
