// The session-start handler in-process: the source road, the team binding,
// the inherited authorization and the system prompt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/config/template.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/log.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/record/authorization.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

class SessionStart : public ::testing::Test {
 protected:
  TempDir temp;
  ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}, {"HOME", (temp / "home").string()}};
  config::LoadedConfig config = *config::validate_config_file(config::default_config_template());
  session::LiveSession session = session::attach_session_state("s1", "m", nullptr);

  // A start bound to a team syncs it on a thread of its own: it ends before
  // the test's folders and environment go.
  void TearDown() override { detached_threads::stop_all(); }

  HandlerResult start(json own) {
    json p = {{"session_id", "s1"}, {"role", ""}, {"workdir", (temp / "w").string()}, {"project", "p"},
              {"messages", json::array()}, {"source", "startup"}, {"system_prompt", ""}, {"interactive", true},
              {"can_read_saved_output", true}};
    p.update(own);
    auto event = hooks::read_hook_event("session.start", p);
    EXPECT_TRUE(event) << (event ? "" : event.error().message);
    const RequestContext request{"session.start", std::nullopt};
    return handle_session_start(HandlerContext{*event, session, config, {}, request});
  }

  // A record mid-conversation: a memory pack before the kept prompt, learning
  // marks, sent pins, a team and a settled resolution.
  void fill_record() {
    auto& data = session.data;
    data.messages = {{.role = "user", .content = "a"},
                     {.role = "user", .content = "pack", .name = "__active_memory_pack"},
                     {.role = "user", .content = "kept"}};
    data.kept_prompt = 2;
    data.turn.learning_injected = true;
    data.turn.pending_recall = true;
    data.turn.active_memory_pack = "pack";
    data.turn.user_wide_rules = {"rule"};
    data.sent_pins["k"] = record::Block{};
    data.team = record::TeamSession{"old", "old/key"};
    data.previous_resolution = record::PreviousResolution{};
  }
};

TEST_F(SessionStart, CompactKeepsTheTeamAndPinsAndDropsTheMemoryPack) {
  fill_record();
  ASSERT_TRUE(start({{"source", "compact"}}));
  const auto& data = session.data;
  EXPECT_EQ(data.team, (record::TeamSession{"old", "old/key"}));
  EXPECT_EQ(data.sent_pins.size(), 1u);
  EXPECT_TRUE(data.turn.learning_extracted);
  EXPECT_FALSE(data.turn.learning_injected);
  EXPECT_FALSE(data.turn.pending_recall);
  EXPECT_FALSE(data.turn.active_memory_pack);
  EXPECT_TRUE(data.turn.user_wide_rules.empty());
  ASSERT_EQ(data.messages.size(), 2u);
  EXPECT_EQ(data.messages[*data.kept_prompt].content, "kept");
  EXPECT_TRUE(data.previous_resolution);

  // With learning off a compaction start leaves the marks alone.
  config.learning.enabled = false;
  session.data.turn.learning_extracted = false;
  ASSERT_TRUE(start({{"source", "compact"}}));
  EXPECT_FALSE(session.data.turn.learning_extracted);
}

TEST_F(SessionStart, AFreshStartClearsTheMarksAndBindsItsTeam) {
  fill_record();
  session.data.turn.learning_extracted = true;
  // The teams' server is a loopback port that no one listens on.
  config.teams = {
      {.name = "by-remote", .url = "https://127.0.0.1:1", .key = "k1", .remotes = {"git@host.example:org/app.git"}},
      {.name = "by-folder", .url = "https://127.0.0.1:1", .key = "k2", .folders = {"~/work"}}};
  ASSERT_TRUE(start({{"git_remote", "https://host.example/org/app"}}));
  const auto& data = session.data;
  EXPECT_EQ(data.team, (record::TeamSession{"by-remote", "host.example/org/app"}));
  EXPECT_TRUE(data.sent_pins.empty());
  EXPECT_FALSE(data.turn.learning_extracted);
  EXPECT_FALSE(data.turn.learning_injected);
  EXPECT_FALSE(data.turn.pending_recall);
  EXPECT_FALSE(data.previous_resolution);
  EXPECT_EQ(data.messages.size(), 3u);  // a fresh start removes no message
  EXPECT_EQ(data.interactive, std::optional<bool>(true));
  EXPECT_TRUE(data.can_read_saved_output);

  struct Case {
    const char* remote;  // nullptr: none
    std::string workdir;
    std::optional<record::TeamSession> team;
  };
  const Case cases[] = {
      {"https://other.example/x/y", (temp / "home" / "work" / "app").string(),
       record::TeamSession{"by-folder", "other.example/x/y"}},
      {"https://other.example/x/y", (temp / "home" / "workshop").string(), std::nullopt},
      {"not a remote", (temp / "home" / "work").string(), std::nullopt},
      {nullptr, (temp / "home" / "work").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    json own = {{"workdir", c.workdir}};
    if (c.remote) own["git_remote"] = c.remote;
    ASSERT_TRUE(start(own));
    EXPECT_EQ(session.data.team, c.team) << c.workdir;
  }
}

TEST_F(SessionStart, InheritedAuthorizationIsCheckedButNeverInstalled) {
  std::string context_text;
  ASSERT_TRUE(codec::write_json(context_text, record::AuthorizationContext{}));
  json context = json::parse(context_text);
  context["root_standing_rules"] = {{"rules", json::array()}};
  const record::AuthorizationState before = session.data.info.authorization;

  log::set_level(log::Level::info);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start({{"inherited", context}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  log::set_level(log::Level::none);
  EXPECT_EQ(err, "inherited authorization of session s1 ignored: it was not handed out by this server\n");
  // Nothing of it reaches the authorizer's state.
  EXPECT_FALSE(session.data.info.authorization.parent);
  EXPECT_EQ(session.data.info.authorization.standing, before.standing);
  ASSERT_TRUE(session.data.inherited);
  EXPECT_EQ(session.data.inherited->get(), context);

  auto refused = start({{"inherited", {{"users", 5}}}, {"system_prompt", "S"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), "invalid inherited authorization");
  EXPECT_EQ(refused.error().chain().size(), 2u) << refused.error().to_string();
  // What the start did before the check stays.
  EXPECT_EQ(session.data.messages.at(0).content, "S");

  ASSERT_TRUE(start({{"inherited", nullptr}}));
  EXPECT_FALSE(session.data.inherited);
}

TEST_F(SessionStart, TheSystemPromptGoesInFrontOnce) {
  session.data.messages = {{.role = "user", .content = "hi"}};
  session.data.kept_prompt = 0;
  session.data.idle_extracted_messages = 1;
  ASSERT_TRUE(start({{"system_prompt", "S"}}));
  ASSERT_EQ(session.data.messages.size(), 2u);
  EXPECT_EQ(session.data.messages[0].role, "system");
  EXPECT_GT(session.data.messages[0].timestamp, 0u);
  EXPECT_EQ(session.data.kept_prompt, std::optional<std::uint64_t>(1));
  EXPECT_EQ(session.data.idle_extracted_messages, 2u);
  ASSERT_TRUE(start({{"source", "compact"}, {"system_prompt", "T"}}));
  EXPECT_EQ(session.data.messages.size(), 2u);
}

}  // namespace
}  // namespace wendro::handlers
