// The status rows and the in-session commands picked by their exact name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;

// Parses the params as a hook event of `method` and calls the handler directly, so these tests
// need no server or transport. `own` is merged last, which lets a test add keys such as `name` or
// replace a default one whole.
HandlerResult answer_to(session::LiveSession& session, const std::string& method, json own = json::object()) {
  json p = {{"session_id", "s"}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  p.update(own);
  auto event = hooks::read_hook_event(method, p);
  EXPECT_TRUE(event) << (event ? "" : event.error().message);
  const config::LoadedConfig config;
  const RequestContext request{method, std::nullopt};
  const HandlerContext context{*event, session, config, {}, request};
  return method == "status" ? handle_status(context) : handle_command(context);
}

// One session serves both halves: the rows are worked out from the session's data at each call, so
// changing `client` and `project_kind` between calls shows in the second answer.
TEST(StatusRows, ShowTheClientAndTheProjectKind) {
  session::LiveSession session = session::attach_session_state("s", "m", nullptr);
  session.data.project_kind = record::ProjectKind::team(3);
  auto answer = answer_to(session, "status");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->rows.size(), 4u);
  EXPECT_EQ(answer->rows[1], (hooks::AnswerRow{"Client", "unknown"}));
  EXPECT_EQ(answer->rows[3], (hooks::AnswerRow{"Project", "team (3 committers in 90 days)"}));

  session.data.client = record::ProgramInfo{"agent", "2.1"};
  session.data.project_kind = record::ProjectKind::personal();
  answer = answer_to(session, "status");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rows[1], (hooks::AnswerRow{"Client", "agent 2.1"}));
  EXPECT_EQ(answer->rows[3], (hooks::AnswerRow{"Project", "personal"}));
}

TEST(Commands, KnownNamesAnswerWithAViewOthersFail) {
  session::LiveSession session = session::attach_session_state("s", "m", nullptr);
  // Words each command refuses before it looks at any file.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"board", "notes page 0", "usage: /board [<board> [page <n> | <id>...]]"},
      {"protocol", "show now", "usage: /protocol [show | remove <id>... | clear | load <file>]"},
      {"learning", "evolution  List", "usage: /learning evolution [list|show <id>|approve <id>|reject <id>|rollback <id>|distill]"},
  };
  // A refused argument is still a successful answer: the result holds a value, and the mistake
  // travels in its output as subcommand `error` with the usage line. `notes page 0`, for example,
  // gets the /board usage.
  for (const auto& [name, arguments, message] : cases) {
    auto answer = answer_to(session, "command", {{"name", name}, {"arguments", arguments}});
    ASSERT_TRUE(answer) << name;
    ASSERT_TRUE(answer->output) << name;
    EXPECT_EQ(answer->output->data->get(), json({{"subcommand", "error"}, {"message", message}}));
    if (std::string_view(name) == "learning") {
      ASSERT_TRUE(answer->output->view);
      EXPECT_EQ(answer->output->view->status, hooks::ViewStatus::error);
      EXPECT_EQ(answer->output->text, std::string("╭ /learning\n╰ ✗ /learning · ") + message);
    }
  }
  // Names must match exactly. A capital letter, no name at all or a trailing space fails the whole
  // result, unlike bad arguments above, and the error repeats the name as it was given, trailing
  // space included.
  for (const char* name : {"Board", "", "learning "}) {
    auto failed = answer_to(session, "command", {{"name", name}, {"arguments", ""}});
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().to_string(), std::string("unknown command ") + name);
  }
}

}  // namespace
}  // namespace wendro::handlers
