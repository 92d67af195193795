#pragma once
// The views of the in-session slash commands: the view record and its
// helpers, the plain rendering of a view, and the views of /board and
// /protocol built from their commands' JSON outcomes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/hooks/answer.hpp"

namespace wendro::handlers {

// A command's view: its rows, title, subtitle, closing note (`summary`) and
// whether the command failed (`status`).
using CommandView = hooks::AnswerViewBody;
using RowKind = hooks::ViewRowKind;
using hooks::SpanTone;
using hooks::ViewRow;
using hooks::ViewSpan;

// The member's text when `value` is an object and the member a string.
std::optional<std::string> json_str_field(const nlohmann::json& value, std::string_view name);
// The member's value when `value` is an object and the member a
// non-negative integer (not a fraction, not a string of digits).
std::optional<std::uint64_t> json_u64_field(const nlohmann::json& value, std::string_view name);
// The member's elements when `value` is an object and the member an array;
// empty otherwise.
std::vector<nlohmann::json> json_array_field(const nlohmann::json& value, std::string_view name);

CommandView new_command_view(std::string title, std::optional<std::string> subtitle = std::nullopt);
ViewSpan view_span(std::string text, SpanTone tone);
std::vector<ViewSpan> view_single_span(std::string text, SpanTone tone);
void push_view_row(CommandView& view, RowKind kind, std::optional<std::string> key, std::vector<ViewSpan> spans);
// Sets the closing note, replacing an earlier one.
CommandView view_with_note(CommandView view, std::string note);
// Sets the closing note and marks the view as failed.
CommandView view_with_error_note(CommandView view, std::string note);

// The plain text of a view, one line per item, no line feed at the end; the
// empty text for no view.
std::string render_view_text(const std::optional<CommandView>& view);

// A labelled value of the status answer.
hooks::AnswerRow new_status_field(std::string_view label, std::string value);

// The answer output of a command: the rendered text, the outcome as `data`
// and the view (absent, with an empty text, when there is none).
hooks::AnswerView command_output(const nlohmann::json& outcome, std::optional<CommandView> view);

// The views of /board and /protocol outcomes; none for an outcome whose
// `subcommand` they do not know.
std::optional<CommandView> board_view(const nlohmann::json& outcome);
std::optional<CommandView> protocol_view(const nlohmann::json& outcome);

// "{role}/{client}", the one that is set, or the empty text.
std::string board_actor_text(const nlohmann::json* actor);
// "#{id} {kind} ", the status in its tone, " {title}".
std::vector<ViewSpan> board_entry_heading(const nlohmann::json& entry);

}  // namespace wendro::handlers
