// The dispatcher as the session layer reaches it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/config/template.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/session/entry.hpp"
#include "wendro/session/session_hooks.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;

config::LoadedConfig dispatch_test_config() { return *config::validate_config_file(config::default_config_template()); }

hooks::HookEvent read_event(const std::string& method, json own = json::object()) {
  json p = {{"session_id", "d1"}, {"role", ""}, {"workdir", "/w"}, {"project", "proj"}, {"messages", json::array()}};
  p.update(own);
  auto event = hooks::read_hook_event(method, p);
  EXPECT_TRUE(event) << (event ? "" : event.error().message);
  return *event;
}

TEST(Dispatch, InstalledIntoTheSessionHooksAndHistoryAnswersEmpty) {
  session::SessionHooks installed;
  install_handlers(installed);
  ASSERT_TRUE(installed.dispatch_hook_event);
  session::LiveSession state = session::attach_session_state("d1", "m", nullptr);
  const auto config = dispatch_test_config();
  auto answer = session::run_event_in_session_context(read_event("session.history"), state, config, {}, installed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(hooks::answer_result(*answer), "{}");
}

}  // namespace
}  // namespace wendro::handlers
