/*
 * Turns an already parsed JSON object into typed hook event records, driven by compile-time tables
 * instead of hand-written parsing. read_own builds one payload record, read_from wraps the JSON in
 * a source, and the Codec chosen for the type does the reading, usually by way of a Record table
 * that ties JSON keys to struct members. The same params object is read twice, once for the
 * session facts in Event and once for the event's own members. A failed read returns its error
 * before the payload is assigned. The extern declarations at the end must stay in step with the
 * explicit instantiations in the family files.
 */
#pragma once
// The codec's view of the hook event records, shared by the readers of the
// event families (event.cpp and event_*.cpp); internal to hooks/. Every record
// declaration lives here, so each translation unit sees the same ones, and
// each family instantiates only its own readers: the codec templates behind
// them are what makes reading events slow to compile.
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/hooks/event.hpp"

namespace wendro::hooks::reading {

// Reads `out` from an already parsed value; the error is the bare message.
// A refused null is a "unit value" in an event's own members and "null" in
// the session facts.
template <typename T>
codec::ReadResult<void> read_from(const nlohmann::json& value, T& out,
                                  std::string_view null_found = codec::msg::found_unit_value) {
  // No text is parsed here; the source walks the value it is given. null_found changes the wording
  // of an error, not what is accepted.
  codec::JsonTree src(value, null_found);
  // The Codec is picked when read_from is instantiated, so a specialization for T has to be
  // declared before that point. That is why the tables below are shared through this header.
  return codec::Codec<T>::read(src, out);
}

// What a refused value is, in the codec's words ("invalid type: …").
std::string found_text(const nlohmann::json& value, std::string_view expected,
                       std::string_view null_found = codec::msg::found_unit_value);

// Reads an event's own members into its payload. Defined here, instantiated
// once per event in the family file that reads it (see the list at the end).
template <typename P>
codec::ReadResult<void> read_own(const nlohmann::json& params, EventPayload& payload) {
  // Value-initialized, so each member starts from the initializer in its struct, for example turn
  // = TurnKind::user in TurnEndParams.
  P own{};
  // params is the whole flat object, session facts included, so the reader of P meets keys that
  // are not its own and must pass over them. On an error the half-filled record is dropped and
  // payload keeps what it held.
  if (auto r = read_from(params, own); !r) return r;
  // Assigning a P makes it the active alternative of the variant. read_hook_event relies on this
  // when it calls std::get<SessionStartParams> after a session.start.
  payload = std::move(own);
  return {};
}

// compact.before reads `latest_request` before `forced`, whatever their key order.
codec::ReadResult<void> read_compact_before(const nlohmann::json& params, EventPayload& payload);

}  // namespace wendro::hooks::reading

namespace wendro::codec {

// Records whose array form, when too long, is refused with "invalid length L,
// expected N elements in sequence" rather than the generic wording.
template <typename T>
struct InSequence {
  // Reads the record in the ordinary way and touches only the wording of one error. Which input is
  // accepted does not change.
  static ReadResult<void> read(Source& src, T& out) {
    // The kind is taken before read_record consumes the value, because the result alone does not
    // tell whether the input was an array or an object.
    auto kind = src.peek();
    if (!kind) return read_fail(std::move(kind.error()));
    bool array = *kind == Kind::Array;
    auto r = read_record(src, out);
    if (r || !array) return r;
    // Must match the codec's generic ending character for character. If that wording changes, the
    // test below no longer matches and the generic message goes out as it is.
    static constexpr std::string_view generic = ", expected fewer elements in array";
    // A reference into r, so the edits below change the very error that is returned.
    auto& text = r.error().message;
    // For a TreeChange, which has two fields, "invalid length 3, expected fewer elements in array"
    // becomes "invalid length 3, expected 2 elements in sequence". A message already reworded by a
    // nested record, such as Returned inside ToolOutcome, no longer has the generic ending, so the
    // outer record leaves the inner count alone.
    if (text.starts_with("invalid length ") && text.ends_with(generic)) {
      text.resize(text.size() - generic.size());
      text += ", expected " + std::to_string(field_count<T>()) + " elements in sequence";
    }
    return r;
  }
};

// A variant name without data: the name as a string, or an object whose single
// member is the name with null or an empty object as its value.
ReadResult<void> read_unit_name(Source& src, std::span<const std::string_view> names, std::size_t& index);

// Maps a variant name to the enumerator at the same position. E must therefore number its
// enumerators from 0 without gaps, in the order of the names.
template <typename E, std::size_t N>
struct UnitNames {
  static ReadResult<void> read_names(Source& src, E& out, const std::array<std::string_view, N>& names) {
    std::size_t index = 0;
    // Passing a span drops N from the type, so one non-template function serves name lists of
    // different lengths.
    auto r = read_unit_name(src, std::span<const std::string_view>(names), index);
    // For RequestPhase, "follow_up" gives index 1 and so RequestPhase::follow_up. On a failed read
    // out is left untouched.
    if (r) out = static_cast<E>(index);
    return r;
  }
};

// Same order as the enumerators of TurnKind: the position is the value. A name added or moved here
// needs the same change in the enum.
inline constexpr std::array<std::string_view, 2> kTurnKinds{"user", "system"};
// Same order as the enumerators of RequestPhase, for the same reason.
inline constexpr std::array<std::string_view, 3> kPhases{"turn_start", "follow_up", "continuation"};

// Goes through read_unit_name, so a turn may arrive as "user" or in the single-member object form.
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
  // Kept in the declaration order of RuleOutcome, applied first.
  static constexpr std::array<std::string_view, 2> names{"applied", "observed"};
};

template <>
struct Codec<hooks::Question> {
  // A Question has two forms, and options belongs to only one of them, so it has its own reader in
  // place of a flat field table. The declaration has to be visible before JudgeParams, whose
  // questions map holds Question values, is read.
  static constexpr std::string_view expecting = "internally tagged enum Question";
  static ReadResult<void> read(Source& src, hooks::Question& out);
};

template <>
struct Record<hooks::EventMessage> {
  using T = hooks::EventMessage;
  // The one display name here that differs from its struct's name.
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
  // outcome must be sent: the struct's initial value of applied does not stand in for a missing
  // key.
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
  // This list has a second use: for session.history, read_payload takes the keys from
  // field_keys<Event>() and copies only members that are not among them. A fact added here thus
  // disappears from the history's members. payload is left out because read_payload fills it in
  // the second pass. An event's own member must not reuse one of these keys, or both passes would
  // read the same value.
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
  // source is read as a free string. Only afterwards does read_hook_event sort it: "startup" and
  // "clear" give fresh_start, and another value such as "resume" gives continued_start, not an
  // error.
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
  // The array form carries no keys, so the order of this list is what ties an element to its
  // member. Keep it when adding a field.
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
// Replaces the default codec for this type only to get the sequence wording; the field table above
// still does the reading. With its eight fields, an overlong array is reported as "expected 8
// elements in sequence".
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
  // Both members are required here, while ToolOutcome lists returned as defaulted: the object may
  // be missing as a whole, but not half filled.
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
  // result may be absent although result_hash and size_tokens are required, so a reader of the
  // record must test result before using it. script_calls holds further ToolOutcome records, which
  // makes the reading recursive, with the same required members at each depth.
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
  // label is a plain string, not an optional, so after reading, a missing label and an empty one
  // look the same.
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
  // Only calls is required. A missing tree or subagents stays an empty optional, whereas a missing
  // background or context_files cannot be told from an empty list.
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
  // Required and defaulted entries are mixed because the list follows the struct's declaration
  // order; requests is required although it stands after optional members.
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
  // With no required member, a compact.before that carries nothing but session facts is valid.
  // Ascending key order would reach forced first; read_compact_before is the entry point used by
  // read_payload so that, when both are ill-typed, the error is about latest_request.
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
  // A subagent.end without the id is accepted, and child_session_id is then empty.
  static constexpr auto fields = std::tuple{defaulted("child_session_id", &T::child_session_id)};
};

template <>
struct Record<hooks::CommandParams> {
  using T = hooks::CommandParams;
  static constexpr std::string_view display = "CommandParams";
  // A command called without arguments still has to send the arguments key.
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
  // Neither questions nor items is required, so code that handles a judge event must cope with an
  // empty map and an empty optional together.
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
  // The reason does not affect the session's life: read_hook_event sets SessionEffect::end from
  // the event kind alone.
  static constexpr auto fields = std::tuple{required("reason", &T::reason)};
};

}  // namespace wendro::codec

namespace wendro::hooks::reading {

// Each family file instantiates its events' readers; nobody else does.
// event_session.cpp
extern template codec::ReadResult<void> read_own<SessionStartParams>(const nlohmann::json&, EventPayload&);
// Each extern line stops implicit instantiation in the files that include this header, so it needs
// exactly one matching explicit instantiation. Without that, the program fails at link time, not
// at compile time.
extern template codec::ReadResult<void> read_own<PromptSubmitParams>(const nlohmann::json&, EventPayload&);
// read_payload does not call this one itself; it goes to read_compact_before for this event.
extern template codec::ReadResult<void> read_own<CompactBeforeParams>(const nlohmann::json&, EventPayload&);
extern template codec::ReadResult<void> read_own<CompactAfterParams>(const nlohmann::json&, EventPayload&);
extern template codec::ReadResult<void> read_own<SessionEndParams>(const nlohmann::json&, EventPayload&);
// event_turn.cpp
extern template codec::ReadResult<void> read_own<RequestBeforeParams>(const nlohmann::json&, EventPayload&);
extern template codec::ReadResult<void> read_own<TurnEndParams>(const nlohmann::json&, EventPayload&);
// event_tools.cpp
extern template codec::ReadResult<void> read_own<ToolBeforeParams>(const nlohmann::json&, EventPayload&);
extern template codec::ReadResult<void> read_own<ToolAfterParams>(const nlohmann::json&, EventPayload&);
// event_delegation.cpp
extern template codec::ReadResult<void> read_own<SubagentStartParams>(const nlohmann::json&, EventPayload&);
extern template codec::ReadResult<void> read_own<SubagentEndParams>(const nlohmann::json&, EventPayload&);
extern template codec::ReadResult<void> read_own<CommandParams>(const nlohmann::json&, EventPayload&);
// StatusParams and SessionHistoryParams have no line in this list because read_payload fills them
// directly, without read_own. A new event read through read_own needs its line here and its
// instantiation in a family file.
extern template codec::ReadResult<void> read_own<JudgeParams>(const nlohmann::json&, EventPayload&);

}  // namespace wendro::hooks::reading
