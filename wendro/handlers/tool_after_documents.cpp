// Documents after tool calls: each file a finished call touched becomes a
// trigger for the document injection, with a short reason, and the files the
// agent reports in its context count as loaded.
#include <fmt/format.h>

#include "wendro/handlers/session_start.hpp"
#include "wendro/handlers/tool_after.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::handlers {

// Files already in the agent's context are marked as loaded before the triggers are handed on.
// Failed and denied calls give no trigger.
void inject_documents_after_tool_calls(session::LiveSession& session, const config::LoadedConfig& config,
                                       const hooks::ToolAfterParams& params, hooks::HookAnswer& answer) {
  if (!config.inject.enabled) return;
  for (std::string& path : session::project_relative_paths(params.context_files, session))
    session.data.inject.loaded.insert(std::move(path));
  std::vector<inject::InjectTarget> triggers;
  for (const hooks::ToolOutcome& call : params.calls) {
    if (call.error || call.denied) continue;
    // Stays empty when no tool matches both name and server; the reason then says only that a call
    // named the file, neither read nor edited.
    std::optional<bool> read_only;
    for (const record::ToolInfo& tool : session.data.tools) {
      if (tool.name == call.tool && tool.server == call.server) {
        read_only = tool.read_only;
        break;
      }
    }
    for (std::string& path : session::project_relative_paths(call.paths, session)) {
      std::string reason = !read_only ? fmt::format("a tool call named {}", path)
                           : *read_only ? fmt::format("you read {}", path)
                                        : fmt::format("you edited {}", path);
      // An empty optional is not equal to true, so files of unknown tools are not noted as read.
      // The insert must precede the next line, which moves the path away.
      if (read_only == true) session.inject.read.insert(path);
      triggers.push_back({std::move(path), std::move(reason)});
    }
  }
  inject_documents_for_event(session, config, "tool.after", triggers, answer);
}

void finish_tool_after_answer(const HandlerContext& context, hooks::HookAnswer& answer) {
  // An event with another payload leaves the answer as it was.
  const auto* params = std::get_if<hooks::ToolAfterParams>(&context.event.event.payload);
  if (!params) return;
  inject_documents_after_tool_calls(context.session, context.config, *params, answer);
}

}  // namespace wendro::handlers
