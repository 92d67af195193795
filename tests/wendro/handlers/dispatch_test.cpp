// The dispatcher as the session layer reaches it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/config/template.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/session/entry.hpp"
#include "wendro/session/session_hooks.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;

// Calls the dispatcher inside the test process and checks both the answer and what the event left
// in the LiveSession. Events go through the hook reader first, so a handler gets the same parsed
// form as from real input. One test enters through run_event_in_session_context with the installed
// handlers, the others call dispatch_hook_event directly. All of them use the session id d1, so
// tests that may leave watched resources behind clear them by that id at the end.
config::LoadedConfig dispatch_test_config() { return *config::validate_config_file(config::default_config_template()); }

// Fields in own replace the defaults of the same name. An event that can't be read is reported as
// a failure and an empty event is returned, so the caller never dereferences an error.
hooks::HookEvent read_event(const std::string& method, json own = json::object()) {
  json p = {{"session_id", "d1"}, {"role", ""}, {"workdir", "/w"}, {"project", "proj"}, {"messages", json::array()}};
  p.update(own);
  auto event = hooks::read_hook_event(method, p);
  if (!event) ADD_FAILURE() << event.error().message;
  return event ? *event : hooks::HookEvent{};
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

TEST(Dispatch, ToolAfterMarksWorkDoneOutsideTheAgentsCalls) {
  const auto config = dispatch_test_config();
  struct Case {
    json own;
    bool outside;
  };
  // No calls and nothing else means no outside work. One finished subagent is enough although none
  // is verified, and so is a background output whose call_id is empty.
  const Case cases[] = {
      {{{"calls", json::array()}}, false},
      {{{"calls", json::array()}, {"subagents", {{"finished", 1}, {"verified", 0}}}}, true},
      {{{"calls", json::array()}, {"background", json::array({{{"call_id", ""}, {"label", "l"}, {"output", "o"}}})}}, true},
  };
  for (const Case& c : cases) {
    // A fresh state for each case, or the flag set by the second case could make the third one
    // pass.
    session::LiveSession state = session::attach_session_state("d1", "m", nullptr);
    auto answer = dispatch_hook_event(read_event("tool.after", c.own), state, config, {});
    ASSERT_TRUE(answer) << c.own;
    EXPECT_EQ(hooks::answer_result(*answer), "{}");
    EXPECT_EQ(state.data.turn.evidence.works_outside_calls, c.outside) << c.own;
  }
  session::clear_watched_resources("d1");
}

// A turn end the agent stopped waiting for answers nothing and leaves no
// edge-check job pending; a stopped turn drops the job before the turn-end job.
TEST(Dispatch, TurnEndDropsThePendingEdgeCheck) {
  const auto config = dispatch_test_config();
  // Two ways for a turn to end early: the token is already stopped when the event arrives, or the
  // token is live and the event itself says the user stopped the turn.
  for (const bool cancelled : {true, false}) {
    session::LiveSession state = session::attach_session_state("d1", "m", nullptr);
    // The test keeps its own reference to the slot, so its stop flag can still be read after the
    // session has let go of it.
    auto job = std::make_shared<session::EdgeCheckSlot>();
    state.edge_check_job = job;
    std::stop_source cancel;
    if (cancelled) cancel.request_stop();
    json own = {{"turn", "user"}, {"answers", json::array()}, {"requests", 0}};
    if (!cancelled) own["stopped"] = "user";
    auto answer = dispatch_hook_event(read_event("turn.end", own), state, config, cancel.get_token());
    ASSERT_TRUE(answer);
    EXPECT_EQ(hooks::answer_result(*answer), "{}");
    // Both halves matter: the session no longer holds the job, and the job was told to stop.
    // Dropping the pointer alone would tell nothing to another holder of the slot.
    EXPECT_FALSE(state.edge_check_job);
    EXPECT_TRUE(job->stop.stop_requested());
  }
  session::clear_watched_resources("d1");
}

// The files a session starts with count as loaded, relative to its folder; a
// fresh start forgets the earlier ones, a resumed one adds to them.
TEST(Dispatch, SessionStartTakesInTheContextFiles) {
  // A session's start looks its evolution records up in the data folder.
  const wendro::testing::TempDir root;
  const wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root / "data").string()}};
  auto config = dispatch_test_config();
  config.inject.enabled = true;
  session::LiveSession state = session::attach_session_state("d1", "m", nullptr);
  // The lambda captures config by reference, so switching inject.enabled off further down affects
  // the last start.
  auto start = [&](const std::string& source, json files) {
    json own = {{"source", source}, {"system_prompt", ""}, {"interactive", false}, {"can_read_saved_output", false},
                {"context_files", std::move(files)}};
    ASSERT_TRUE(dispatch_hook_event(read_event("session.start", own), state, config, {}));
  };
  start("startup", {"/w/AGENTS.md", "./docs/a.md", "../outside.md", "/other/x.md"});
  // With the workdir /w, "/w/AGENTS.md" becomes "AGENTS.md" and "./docs/a.md" becomes "docs/a.md".
  // "../outside.md" and "/other/x.md" lie outside the folder and are left out.
  EXPECT_EQ(state.data.inject.loaded, (std::set<std::string>{"AGENTS.md", "docs/a.md"}));
  start("resume", {"b.md"});
  EXPECT_EQ(state.data.inject.loaded, (std::set<std::string>{"AGENTS.md", "b.md", "docs/a.md"}));
  start("clear", {"c.md"});
  EXPECT_EQ(state.data.inject.loaded, std::set<std::string>{"c.md"});
  config.inject.enabled = false;
  start("startup", {"d.md"});
  // With injection off the start leaves the set alone: d.md is not added, and c.md is not
  // forgotten even though "startup" is a fresh start.
  EXPECT_EQ(state.data.inject.loaded, std::set<std::string>{"c.md"});
  session::clear_watched_resources("d1");
}

}  // namespace
}  // namespace wendro::handlers
