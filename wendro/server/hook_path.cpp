// The hook event path. Events are read and answered here once the session
// table and the handlers exist; until then every hook method is refused
// plainly rather than answered as if it had been handled.
#include <array>

#include <nlohmann/json.hpp>

#include "wendro/server/methods.hpp"

namespace wendro::server {

namespace {
constexpr std::array<std::string_view, 15> kHookMethods = {
    "session.start", "prompt.submit", "request.before", "tool.before", "tool.after",
    "turn.end",      "compact.before", "compact.after", "subagent.start", "subagent.end",
    "command",       "status",        "judge",          "session.end", "session.history"};
}

MethodOutcome handle_hook_event(const std::string& method, const nlohmann::json& params, bool has_id,
                                const std::shared_ptr<ServerState>& server, ClientState& client,
                                std::stop_token cancel) {
  for (auto known : kHookMethods) {
    if (method == known) return MethodOutcome::failed(-32000, "hook events are not handled in this build yet");
  }
  return MethodOutcome::failed(-32601, "unknown method " + method);
}

}  // namespace wendro::server
