// Reading one hook event. The params are one flat JSON object: the session
// facts are read first (members in ascending key order, the first ill-typed one
// failing), then the required facts are checked, then the kind's own members
// are read from the same object, every other member being ignored.
#include "wendro/hooks/event.hpp"

#include "wendro/hooks/event_codec.hpp"

// The readers of the session facts and the dispatch by method; each family of
// events has its own reader file (event_session.cpp, event_turn.cpp,
// event_tools.cpp, event_delegation.cpp).
namespace wendro::hooks::reading {

std::string found_text(const nlohmann::json& value, std::string_view expected, std::string_view null_found) {
  codec::JsonTree src(value, null_found);
  return src.invalid_type(expected).message;
}

}  // namespace wendro::hooks::reading

namespace wendro::hooks {

using codec::ReadResult;
using reading::read_compact_before;
using reading::read_from;
using reading::read_own;

namespace {

constexpr std::array<std::string_view, 15> kMethods{
    "session.start",  "prompt.submit", "request.before", "tool.before", "tool.after",
    "turn.end",       "compact.before", "compact.after", "subagent.start", "subagent.end",
    "command",        "status",         "judge",         "session.end",  "session.history",
};

std::optional<HookKind> kind_of(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<HookKind>(i);
  }
  return std::nullopt;
}

ReadResult<void> read_payload(HookKind kind, const nlohmann::json& params, EventPayload& payload) {
  switch (kind) {
    case HookKind::session_start: return read_own<SessionStartParams>(params, payload);
    case HookKind::prompt_submit: return read_own<PromptSubmitParams>(params, payload);
    case HookKind::request_before: return read_own<RequestBeforeParams>(params, payload);
    case HookKind::tool_before: return read_own<ToolBeforeParams>(params, payload);
    case HookKind::tool_after: return read_own<ToolAfterParams>(params, payload);
    case HookKind::turn_end: return read_own<TurnEndParams>(params, payload);
    case HookKind::compact_before: return read_compact_before(params, payload);
    case HookKind::compact_after: return read_own<CompactAfterParams>(params, payload);
    case HookKind::subagent_start: return read_own<SubagentStartParams>(params, payload);
    case HookKind::subagent_end: return read_own<SubagentEndParams>(params, payload);
    case HookKind::command: return read_own<CommandParams>(params, payload);
    case HookKind::status: payload = StatusParams{}; return {};
    case HookKind::judge: return read_own<JudgeParams>(params, payload);
    case HookKind::session_end: return read_own<SessionEndParams>(params, payload);
    case HookKind::session_history: {
      static constexpr auto facts = codec::field_keys<Event>();
      nlohmann::json members = nlohmann::json::object();
      for (auto it = params.begin(); it != params.end(); ++it) {
        if (codec::detail::match_key(facts, it.key()) < 0) members[it.key()] = it.value();
      }
      payload = SessionHistoryParams{codec::JsonValue(std::move(members))};
      return {};
    }
  }
  return {};
}

// The text of an error that names a method: a method name may be as long as
// its message, so the text is made at its length once, never grown.
std::string naming(std::string_view before, std::string_view method, std::string_view after = {}) {
  std::string text;
  text.reserve(before.size() + method.size() + after.size());
  text.append(before).append(method).append(after);
  return text;
}

tl::unexpected<HookEventError> invalid_params(std::string_view method, std::string_view why) {
  return tl::unexpected<HookEventError>(
      HookEventError{-32602, naming("invalid params for ", method, ": " + std::string(why))});
}

}  // namespace

std::string_view method_name(HookKind kind) { return kMethods[static_cast<std::size_t>(kind)]; }

bool is_fresh_start_source(std::string_view source) { return source == "startup" || source == "clear"; }

std::vector<std::string> HookEvent::tool_names() const {
  std::vector<std::string> names;
  if (const auto* before = std::get_if<ToolBeforeParams>(&event.payload)) {
    for (const auto& call : before->calls) names.push_back(call.tool);
  } else if (const auto* after = std::get_if<ToolAfterParams>(&event.payload)) {
    for (const auto& outcome : after->calls) names.push_back(outcome.tool);
  }
  return names;
}

HookEventRead read_hook_event(std::string_view method, const nlohmann::json& params) {
  bool tool_event = method == "tool.before" || method == "tool.after";
  if (params.is_object() && params.contains("child_id") && !tool_event) {
    return invalid_params(method, "child_id is only valid on tool events");
  }
  auto kind = kind_of(method);
  if (!kind) return tl::unexpected<HookEventError>(HookEventError{-32601, naming("unknown method ", method)});
  if (!params.is_object()) return invalid_params(method, reading::found_text(params, "struct Event", codec::msg::found_null));

  HookEvent out;
  out.kind = *kind;
  if (auto child = params.find("child_id"); child != params.end()) {
    if (!child->is_string() || child->get_ref<const std::string&>().empty()) {
      return invalid_params(method, "child_id must be a nonempty string");
    }
    out.child_id = child->get<std::string>();
  }
  if (auto r = read_from(params, out.event, codec::msg::found_null); !r) return invalid_params(method, r.error().message);
  if (auto r = read_payload(*kind, params, out.event.payload); !r) return invalid_params(method, r.error().message);

  out.session_id = out.event.session_id;
  switch (*kind) {
    case HookKind::session_start:
      out.effect = is_fresh_start_source(std::get<SessionStartParams>(out.event.payload).source)
                       ? SessionEffect::fresh_start
                       : SessionEffect::continued_start;
      break;
    case HookKind::session_end: out.effect = SessionEffect::end; break;
    default: out.effect = SessionEffect::none; break;
  }
  return out;
}

}  // namespace wendro::hooks
