// The in-session commands: /board, /protocol and /learning, picked by their
// exact name and answered with a text, the command's outcome and its view.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/handlers/command_views.hpp"
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

namespace {

using nlohmann::json;

// The outcome of a command whose logic is not in this build yet.
json unavailable_command_outcome(std::string_view name) {
  return {{"subcommand", "error"},
          {"message", fmt::format("the /{} command is not available in this build yet", name)}};
}

// ---- not built yet: the command logic of the session and learning commands ----

// Not built yet: the /board command on the boards of the working folder's project.
json board_slash_command(const std::string&, const std::vector<std::string>&) {
  return unavailable_command_outcome("board");
}
// Not built yet: the /protocol command on the session's working protocol.
json protocol_slash_command(const session::LiveSession&, const std::vector<std::string>&) {
  return unavailable_command_outcome("protocol");
}
// Not built yet: the /learning command and its rendering.
std::optional<CommandView> learning_view(const session::LiveSession&, const std::vector<std::string>&,
                                         const json& outcome) {
  return view_with_error_note(new_command_view("/learning"),
                              json_str_field(outcome, "message").value_or("unknown error"));
}

// The argument text split at Unicode white space.
std::vector<std::string> command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Decoded decoded = utf8::decode(text, at);
    if (decoded.valid && utf8::is_space(decoded.scalar)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

hooks::HookAnswer command_answer(const json& outcome, std::optional<CommandView> view) {
  hooks::HookAnswer answer;
  answer.output = command_output(outcome, std::move(view));
  return answer;
}

}  // namespace

HandlerResult handle_command(const HandlerContext& context) {
  const auto& params = std::get<hooks::CommandParams>(context.event.event.payload);
  const std::vector<std::string> words = command_words(params.arguments);
  if (params.name == "board") {
    const json outcome = board_slash_command(context.session.data.workdir, words);
    return command_answer(outcome, board_view(outcome));
  }
  if (params.name == "protocol") {
    const json outcome = protocol_slash_command(context.session, words);
    return command_answer(outcome, protocol_view(outcome));
  }
  if (params.name == "learning") {
    const json outcome = unavailable_command_outcome("learning");
    return command_answer(outcome, learning_view(context.session, words, outcome));
  }
  return fail(fmt::format("unknown command {}", params.name));
}

}  // namespace wendro::handlers
