// The in-session commands: /board, /protocol and /learning, picked by their
// exact name and answered with a text, the command's outcome and its view.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/commands/board.hpp"
#include "wendro/commands/evolution.hpp"
#include "wendro/commands/learning.hpp"
#include "wendro/commands/protocol.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/handlers/command_views.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/register.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/learning/evolution/runtime.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/capabilities.hpp"

namespace wendro::handlers {

namespace {

using nlohmann::json;

// The argument text split at Unicode white space.
std::vector<std::string> command_words(std::string_view text) {
  // Steps by whole decoded characters, so a multi-byte character is never cut. Runs of blanks add
  // no empty words: "  add  x " gives {"add", "x"}, and a blank text gives an empty list.
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Decoded decoded = utf8::decode(text, at);
    // Bytes that do not decode count as part of the word, not as a separator, so malformed input
    // reaches the command unchanged.
    if (decoded.valid && utf8::is_space(decoded.scalar)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  // The last word has no blank after it to close it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

hooks::HookAnswer command_answer(const json& outcome, std::optional<CommandView> view) {
  hooks::HookAnswer answer;
  answer.output = command_output(outcome, std::move(view));
  return answer;
}

}  // namespace

// Names match by exact, case-sensitive comparison. The payload must hold CommandParams, because
// std::get throws on any other alternative. /board and /learning take the split words, while
// /protocol takes the raw argument text.
HandlerResult handle_command(const HandlerContext& context) {
  const auto& params = std::get<hooks::CommandParams>(context.event.event.payload);
  const std::vector<std::string> words = command_words(params.arguments);
  session::LiveSession& session = context.session;
  if (params.name == "board") {
    const json outcome = commands::board_slash_command(session.data.workdir, words);
    return command_answer(outcome, board_view(outcome));
  }
  if (params.name == "protocol") {
    // The session's own role name wins; the role in its info is used only when that name is empty.
    // /learning chooses its role the same way.
    const memory::MemoryContext memory_context{session.role_name.empty() ? session.data.info.role : session.role_name,
                                               session::session_project_name(session),
                                               std::filesystem::path(session.data.workdir), session.id};
    const json outcome = commands::protocol_slash_command(memory_context, params.arguments);
    return command_answer(outcome, protocol_view(outcome));
  }
  if (params.name == "learning") {
    const std::string role = session.role_name.empty() ? session.data.info.role : session.role_name;
    const std::string project = session::session_project_name(session);
    // A store distill started here admits what this session's agent has.
    const evolution::CapabilityContextScope capabilities(
        evolution::session_capability_context(session.data.capabilities, session.data.guard_calls));
    // A first word "evolution" is stripped and picks the evolution command: "evolution a b" passes
    // on {"a", "b"}. Everything else, no words included, goes to the general command. The empty
    // check must come first, since front() needs an element. The capability scope above is a named
    // local so that it lasts until this branch returns.
    auto outcome =
        !words.empty() && words.front() == "evolution"
            ? commands::learning_evolution_command(session.id, context.config, role, project,
                                                   std::vector<std::string>(words.begin() + 1, words.end()))
            : commands::run_learning_command("/learning", role, project, words);
    if (!outcome) return fail(outcome.error());
    auto view = commands::render_learning_output(outcome->data, "/learning");
    hooks::HookAnswer answer = command_answer(outcome->data, std::move(view));
    if (outcome->reapply_behaviours) {
      // The session applies the change now, and a plugin that installs the
      // behaviours itself gets their registration rebuilt.
      const bool enabled = context.config.learning.evolution.enabled;
      // The start's result is discarded, so it cannot fail the command. The registration below is
      // rebuilt whether evolution is enabled or not, so a switch to off is passed on too.
      if (enabled) (void)evolution::start_session_evolution(session, context.config);
      auto registration = refresh_behaviour_registration(session, enabled);
      if (!registration) return fail(registration.error());
      answer.register_ = std::move(*registration);
    }
    return answer;
  }
  return fail(fmt::format("unknown command {}", params.name));
}

}  // namespace wendro::handlers
