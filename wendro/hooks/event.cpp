// Reading one hook event. The params are one flat JSON object: the session
// facts are read first (members in ascending key order, the first ill-typed one
// failing), then the required facts are checked, then the kind's own members
// are read from the same object, every other member being ignored.
#include "wendro/hooks/event.hpp"

#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"

namespace wendro::hooks {
namespace {

using codec::Codec;
using codec::Kind;
using codec::ReadError;
using codec::ReadResult;
using codec::read_fail;
using codec::Source;

// Reads `out` from an already parsed value; the error is the bare message.
template <typename T>
ReadResult<void> read_from(const nlohmann::json& value, T& out) {
  codec::JsonTree src(value);
  return Codec<T>::read(src, out);
}

std::string found_text(const nlohmann::json& value, std::string_view expected) {
  codec::JsonTree src(value);
  return src.invalid_type(expected).message;
}

}  // namespace
}  // namespace wendro::hooks

namespace wendro::codec {

// Records whose array form, when too long, is refused with "invalid length L,
// expected N elements in sequence" rather than the generic wording.
template <typename T>
struct InSequence {
  static ReadResult<void> read(Source& src, T& out) {
    auto kind = src.peek();
    if (!kind) return read_fail(std::move(kind.error()));
    bool array = *kind == Kind::Array;
    auto r = read_record(src, out);
    if (r || !array) return r;
    static constexpr std::string_view generic = ", expected fewer elements in array";
    auto& text = r.error().message;
    if (text.starts_with("invalid length ") && text.ends_with(generic)) {
      text.resize(text.size() - generic.size());
      text += ", expected " + std::to_string(field_count<T>()) + " elements in sequence";
    }
    return r;
  }
};

// A variant name without data: the name as a string, or an object whose single
// member is the name with null or an empty object as its value.
ReadResult<void> read_unit_name(Source& src, std::span<const std::string_view> names, std::size_t& index) {
  std::string scratch;
  auto tag = src.begin_variant(scratch);
  if (!tag) return read_fail(std::move(tag.error()));
  int found = detail::match_key(names, tag->name);
  if (found < 0) return read_fail(msg::unknown_variant(tag->name, names));
  index = static_cast<std::size_t>(found);
  if (tag->bare) return {};
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind == Kind::Null) {
    if (auto r = src.read_null(); !r) return r;
  } else if (*kind == Kind::Object) {
    if (auto r = src.begin_object(); !r) return r;
    std::string key_scratch;
    std::string_view key;
    auto more = src.next_key(key_scratch, key);
    if (!more) return read_fail(std::move(more.error()));
    if (*more) return read_fail(msg::invalid_type(msg::found_map, "unit"));
    if (auto r = src.end_object(); !r) return r;
  } else {
    return read_fail(src.invalid_type("unit"));
  }
  return src.end_variant();
}

template <typename E, std::size_t N>
struct UnitNames {
  static ReadResult<void> read_names(Source& src, E& out, const std::array<std::string_view, N>& names) {
    std::size_t index = 0;
    auto r = read_unit_name(src, std::span<const std::string_view>(names), index);
    if (r) out = static_cast<E>(index);
    return r;
  }
};

constexpr std::array<std::string_view, 2> kTurnKinds{"user", "system"};
constexpr std::array<std::string_view, 3> kPhases{"turn_start", "follow_up", "continuation"};

template <>
struct Codec<hooks::TurnKind> {
  static ReadResult<void> read(Source& src, hooks::TurnKind& out) {
    return UnitNames<hooks::TurnKind, 2>::read_names(src, out, kTurnKinds);
  }
};

template <>
struct Codec<hooks::RequestPhase> {
  static ReadResult<void> read(Source& src, hooks::RequestPhase& out) {
    return UnitNames<hooks::RequestPhase, 3>::read_names(src, out, kPhases);
  }
};

template <>
struct Enum<hooks::RuleOutcome> {
  static constexpr std::array<std::string_view, 2> names{"applied", "observed"};
};

template <>
struct Codec<hooks::Question> {
  static constexpr std::string_view expecting = "internally tagged enum Question";
  static ReadResult<void> read(Source& src, hooks::Question& out);
};

template <>
struct Record<hooks::EventMessage> {
  using T = hooks::EventMessage;
  static constexpr std::string_view display = "Message";
  static constexpr auto fields = std::tuple{
      required("role", &T::role),
      required("content", &T::content),
      required("timestamp", &T::timestamp),
      defaulted("managed", &T::managed),
      defaulted("id", &T::id),
      defaulted("name", &T::name),
      defaulted("tool_call_id", &T::tool_call_id),
      defaulted("tool_calls", &T::tool_calls),
      defaulted("thinking", &T::thinking),
  };
};

template <>
struct Record<hooks::RuleMatch> {
  using T = hooks::RuleMatch;
  static constexpr std::string_view display = "RuleMatch";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("outcome", &T::outcome),
  };
};

template <>
struct Record<hooks::FileText> {
  using T = hooks::FileText;
  static constexpr std::string_view display = "FileText";
  static constexpr auto fields = std::tuple{
      required("path", &T::path),
      required("hash", &T::hash),
      defaulted("text", &T::text),
      defaulted("skipped", &T::skipped),
  };
};

template <>
struct Record<hooks::Event> {
  using T = hooks::Event;
  static constexpr std::string_view display = "Event";
  static constexpr auto fields = std::tuple{
      required("session_id", &T::session_id),
      defaulted("parent_session_id", &T::parent_session_id),
      required("role", &T::role),
      required("workdir", &T::workdir),
      required("project", &T::project),
      defaulted("git_remote", &T::git_remote),
      defaulted("model", &T::model),
      defaulted("session_interactive", &T::session_interactive),
      defaulted("messages", &T::messages),
      defaulted("messages_reset", &T::messages_reset),
      defaulted("status", &T::status),
      defaulted("rule_matches", &T::rule_matches),
      defaulted("plan", &T::plan),
      defaulted("plan_error", &T::plan_error),
      defaulted("tools", &T::tools),
      defaulted("active_skills", &T::active_skills),
      defaulted("files", &T::files),
      defaulted("judged", &T::judged),
  };
};

template <>
struct Record<hooks::SessionStartParams> {
  using T = hooks::SessionStartParams;
  static constexpr std::string_view display = "SessionStartParams";
  static constexpr auto fields = std::tuple{
      required("source", &T::source),
      required("system_prompt", &T::system_prompt),
      required("interactive", &T::interactive),
      required("can_read_saved_output", &T::can_read_saved_output),
      defaulted("inherited", &T::inherited),
      defaulted("capabilities", &T::capabilities),
      defaulted("context_files", &T::context_files),
  };
};

template <>
struct Record<hooks::PromptSubmitParams> {
  using T = hooks::PromptSubmitParams;
  static constexpr std::string_view display = "PromptSubmitParams";
  static constexpr auto fields = std::tuple{
      required("prompt", &T::prompt),
      defaulted("original", &T::original),
      defaulted("carried_summary", &T::carried_summary),
      defaulted("goal", &T::goal),
  };
};

template <>
struct Record<hooks::RequestBeforeParams> {
  using T = hooks::RequestBeforeParams;
  static constexpr std::string_view display = "RequestBeforeParams";
  static constexpr auto fields = std::tuple{
      required("phase", &T::phase),
      required("turn", &T::turn),
      defaulted("free_context_tokens", &T::free_context_tokens),
      defaulted("pending_async", &T::pending_async),
  };
};

template <>
struct Record<hooks::ToolCall> {
  using T = hooks::ToolCall;
  static constexpr std::string_view display = "ToolCall";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      defaulted("script_call_id", &T::script_call_id),
      required("tool", &T::tool),
      required("server", &T::server),
      defaulted("capability", &T::capability),
      required("arguments", &T::arguments),
      defaulted("denied", &T::denied),
      defaulted("rules", &T::rules),
  };
};
template <>
struct Codec<hooks::ToolCall> : InSequence<hooks::ToolCall> {};

template <>
struct Record<hooks::ToolBeforeParams> {
  using T = hooks::ToolBeforeParams;
  static constexpr std::string_view display = "ToolBeforeParams";
  static constexpr auto fields = std::tuple{required("calls", &T::calls)};
};

template <>
struct Record<hooks::Returned> {
  using T = hooks::Returned;
  static constexpr std::string_view display = "Returned";
  static constexpr auto fields = std::tuple{
      required("error", &T::error),
      required("text", &T::text),
  };
};
template <>
struct Codec<hooks::Returned> : InSequence<hooks::Returned> {};

template <>
struct Record<hooks::ToolOutcome> {
  using T = hooks::ToolOutcome;
  static constexpr std::string_view display = "ToolOutcome";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("tool", &T::tool),
      required("server", &T::server),
      required("arguments", &T::arguments),
      required("error", &T::error),
      defaulted("denied", &T::denied),
      defaulted("result", &T::result),
      required("result_hash", &T::result_hash),
      required("size_tokens", &T::size_tokens),
      defaulted("size_bytes", &T::size_bytes),
      required("mutation", &T::mutation),
      defaulted("command", &T::command),
      defaulted("free_form", &T::free_form),
      defaulted("paths", &T::paths),
      defaulted("replaceable", &T::replaceable),
      defaulted("returned", &T::returned),
      defaulted("script_calls", &T::script_calls),
  };
};
template <>
struct Codec<hooks::ToolOutcome> : InSequence<hooks::ToolOutcome> {};

template <>
struct Record<hooks::TreeChange> {
  using T = hooks::TreeChange;
  static constexpr std::string_view display = "TreeChange";
  static constexpr auto fields = std::tuple{
      required("before", &T::before),
      required("after", &T::after),
  };
};
template <>
struct Codec<hooks::TreeChange> : InSequence<hooks::TreeChange> {};

template <>
struct Record<hooks::SubagentRuns> {
  using T = hooks::SubagentRuns;
  static constexpr std::string_view display = "SubagentRuns";
  static constexpr auto fields = std::tuple{
      required("finished", &T::finished),
      required("verified", &T::verified),
  };
};
template <>
struct Codec<hooks::SubagentRuns> : InSequence<hooks::SubagentRuns> {};

template <>
struct Record<hooks::BackgroundOutput> {
  using T = hooks::BackgroundOutput;
  static constexpr std::string_view display = "BackgroundOutput";
  static constexpr auto fields = std::tuple{
      required("call_id", &T::call_id),
      defaulted("label", &T::label),
      required("output", &T::output),
  };
};
template <>
struct Codec<hooks::BackgroundOutput> : InSequence<hooks::BackgroundOutput> {};

template <>
struct Record<hooks::ToolAfterParams> {
  using T = hooks::ToolAfterParams;
  static constexpr std::string_view display = "ToolAfterParams";
  static constexpr auto fields = std::tuple{
      defaulted("intent", &T::intent),
      required("calls", &T::calls),
      defaulted("tree", &T::tree),
      defaulted("subagents", &T::subagents),
      defaulted("background", &T::background),
      defaulted("stopping", &T::stopping),
      defaulted("context_files", &T::context_files),
  };
};

template <>
struct Record<hooks::FileChange> {
  using T = hooks::FileChange;
  static constexpr std::string_view display = "FileChange";
  static constexpr auto fields = std::tuple{
      required("path", &T::path),
      required("exists", &T::exists),
      defaulted("diff", &T::diff),
      defaulted("head", &T::head),
      defaulted("truncated", &T::truncated),
  };
};
template <>
struct Codec<hooks::FileChange> : InSequence<hooks::FileChange> {};

template <>
struct Record<hooks::TurnEndParams> {
  using T = hooks::TurnEndParams;
  static constexpr std::string_view display = "TurnEndParams";
  static constexpr auto fields = std::tuple{
      required("turn", &T::turn),
      required("answers", &T::answers),
      defaulted("pending_async", &T::pending_async),
      defaulted("changes", &T::changes),
      defaulted("tree_status", &T::tree_status),
      defaulted("tree", &T::tree),
      required("requests", &T::requests),
      defaulted("stopped", &T::stopped),
      defaulted("background", &T::background),
  };
};

template <>
struct Record<hooks::CompactBeforeParams> {
  using T = hooks::CompactBeforeParams;
  static constexpr std::string_view display = "CompactBeforeParams";
  static constexpr auto fields = std::tuple{
      defaulted("latest_request", &T::latest_request),
      defaulted("forced", &T::forced),
  };
};

template <>
struct Record<hooks::CompactAfterParams> {
  using T = hooks::CompactAfterParams;
  static constexpr std::string_view display = "CompactAfterParams";
  static constexpr auto fields = std::tuple{
      defaulted("carried_summary", &T::carried_summary),
      defaulted("goal", &T::goal),
  };
};

template <>
struct Record<hooks::SubagentStartParams> {
  using T = hooks::SubagentStartParams;
  static constexpr std::string_view display = "SubagentStartParams";
  static constexpr auto fields = std::tuple{
      defaulted("child_session_id", &T::child_session_id),
      required("prompt", &T::prompt),
      defaulted("system_prompt", &T::system_prompt),
  };
};

template <>
struct Record<hooks::SubagentEndParams> {
  using T = hooks::SubagentEndParams;
  static constexpr std::string_view display = "SubagentEndParams";
  static constexpr auto fields = std::tuple{defaulted("child_session_id", &T::child_session_id)};
};

template <>
struct Record<hooks::CommandParams> {
  using T = hooks::CommandParams;
  static constexpr std::string_view display = "CommandParams";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("arguments", &T::arguments),
  };
};

template <>
struct Record<hooks::JudgeItem> {
  using T = hooks::JudgeItem;
  static constexpr std::string_view display = "JudgeItem";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("data", &T::data),
  };
};

template <>
struct Record<hooks::JudgeItems> {
  using T = hooks::JudgeItems;
  static constexpr std::string_view display = "JudgeItems";
  static constexpr auto fields = std::tuple{
      required("key", &T::key),
      required("question", &T::question),
      required("items", &T::items),
  };
};

template <>
struct Record<hooks::JudgeParams> {
  using T = hooks::JudgeParams;
  static constexpr std::string_view display = "JudgeParams";
  static constexpr auto fields = std::tuple{
      required("purpose", &T::purpose),
      required("subject", &T::subject),
      defaulted("questions", &T::questions),
      defaulted("items", &T::items),
  };
};

template <>
struct Record<hooks::SessionEndParams> {
  using T = hooks::SessionEndParams;
  static constexpr std::string_view display = "SessionEndParams";
  static constexpr auto fields = std::tuple{required("reason", &T::reason)};
};

namespace {

using hooks::Question;

// The tag of a question: its name, or its index 0 or 1.
ReadResult<Question::Kind> read_question_tag(const nlohmann::json& tag) {
  static constexpr std::array<std::string_view, 2> tags{"yes_no", "choice"};
  if (tag.is_string()) {
    const auto& name = tag.get_ref<const std::string&>();
    int index = detail::match_key(tags, name);
    if (index < 0) return read_fail(msg::unknown_variant(name, tags));
    return static_cast<Question::Kind>(index);
  }
  if (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0)) {
    auto index = tag.get<std::uint64_t>();
    if (index >= tags.size()) {
      return read_fail(msg::invalid_value(msg::found_unsigned(index), "variant index 0 <= i < 2"));
    }
    return static_cast<Question::Kind>(index);
  }
  return read_fail(hooks::found_text(tag, "variant identifier"));
}

std::string variant_expecting(Question::Kind kind) {
  return kind == Question::Kind::YesNo ? msg::with_elements("struct variant Question::YesNo", 1)
                                       : msg::with_elements("struct variant Question::Choice", 2);
}

}  // namespace

ReadResult<void> Codec<hooks::Question>::read(Source& src, hooks::Question& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Object && *kind != Kind::Array) return read_fail(src.invalid_type(expecting));
  auto held = src.read_generic();
  if (!held) return read_fail(std::move(held.error()));
  const nlohmann::json& value = held->get();
  out = hooks::Question{};

  if (value.is_array()) {
    if (value.empty()) return read_fail(msg::missing_field("type"));
    auto tag = read_question_tag(value[0]);
    if (!tag) return read_fail(std::move(tag.error()));
    out.kind = *tag;
    std::size_t wanted = out.kind == Question::Kind::YesNo ? 1 : 2;
    std::size_t given = value.size() - 1;
    if (given != wanted) return read_fail(msg::invalid_length(given, variant_expecting(out.kind)));
    if (auto r = hooks::read_from(value[1], out.text); !r) return r;
    if (out.kind == Question::Kind::Choice) return hooks::read_from(value[2], out.options);
    return {};
  }

  auto type = value.find("type");
  if (type == value.end()) return read_fail(msg::missing_field("type"));
  auto tag = read_question_tag(*type);
  if (!tag) return read_fail(std::move(tag.error()));
  out.kind = *tag;
  bool choice = out.kind == Question::Kind::Choice;
  bool has_text = false;
  bool has_options = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "text") {
      if (auto r = hooks::read_from(it.value(), out.text); !r) return r;
      has_text = true;
    } else if (choice && it.key() == "options") {
      if (auto r = hooks::read_from(it.value(), out.options); !r) return r;
      has_options = true;
    }
  }
  if (!has_text) return read_fail(msg::missing_field("text"));
  if (choice && !has_options) return read_fail(msg::missing_field("options"));
  return {};
}

}  // namespace wendro::codec

namespace wendro::hooks {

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

// compact.before reads `latest_request` before `forced`, whatever their key order.
struct LatestRequest {
  std::optional<std::string> latest_request;
};

}  // namespace
}  // namespace wendro::hooks

template <>
struct wendro::codec::Record<wendro::hooks::LatestRequest> {
  using T = wendro::hooks::LatestRequest;
  static constexpr std::string_view display = "CompactBeforeParams";
  static constexpr auto fields = std::tuple{wendro::codec::defaulted("latest_request", &T::latest_request)};
};

namespace wendro::hooks {

namespace {

template <typename P>
ReadResult<void> read_own(const nlohmann::json& params, EventPayload& payload) {
  P own{};
  if (auto r = read_from(params, own); !r) return r;
  payload = std::move(own);
  return {};
}

ReadResult<void> read_payload(HookKind kind, const nlohmann::json& params, EventPayload& payload) {
  switch (kind) {
    case HookKind::session_start: return read_own<SessionStartParams>(params, payload);
    case HookKind::prompt_submit: return read_own<PromptSubmitParams>(params, payload);
    case HookKind::request_before: return read_own<RequestBeforeParams>(params, payload);
    case HookKind::tool_before: return read_own<ToolBeforeParams>(params, payload);
    case HookKind::tool_after: return read_own<ToolAfterParams>(params, payload);
    case HookKind::turn_end: return read_own<TurnEndParams>(params, payload);
    case HookKind::compact_before: {
      LatestRequest first{};
      if (auto r = read_from(params, first); !r) return r;
      return read_own<CompactBeforeParams>(params, payload);
    }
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

tl::unexpected<HookEventError> invalid_params(std::string_view method, std::string_view why) {
  return tl::unexpected<HookEventError>(
      HookEventError{-32602, "invalid params for " + std::string(method) + ": " + std::string(why)});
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
  if (!kind) return tl::unexpected<HookEventError>(HookEventError{-32601, "unknown method " + std::string(method)});
  if (!params.is_object()) return invalid_params(method, found_text(params, "struct Event"));

  HookEvent out;
  out.kind = *kind;
  if (auto child = params.find("child_id"); child != params.end()) {
    if (!child->is_string() || child->get_ref<const std::string&>().empty()) {
      return invalid_params(method, "child_id must be a nonempty string");
    }
    out.child_id = child->get<std::string>();
  }
  if (auto r = read_from(params, out.event); !r) return invalid_params(method, r.error().message);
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
