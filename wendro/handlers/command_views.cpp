/*
 * Turns the JSON outcomes of the /board and /protocol commands into a CommandView and renders such
 * a view as framed plain text. A view builder reads the outcome's subcommand, starts a view and
 * hands it to a row function that appends rows and sets the closing note; an unknown subcommand
 * gives no view. Outcomes are read through typed field readers that return an empty result for a
 * missing or wrongly typed member, so each caller picks its own fallback. The text is drawn from
 * the finished view, so the rows and the summary have to be in place first.
 */
#include "wendro/handlers/command_views.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/codec/json_value.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::handlers {

using nlohmann::json;

namespace {

// Returns a pointer into the given JSON, good only while that value lives unchanged. A member
// holding JSON null still gives a non-null pointer, so callers check the type as well.
const json* view_member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

// The lines of a text: split at line feeds, a carriage return before one
// dropped, no empty line after a final line feed.
std::string row_text(const ViewRow& row) {
  // The spans are joined without a separator, so any space between them has to be part of a span's
  // own text. Tones and the row's key are left out; the renderer adds the key for pair rows.
  std::string out;
  for (const ViewSpan& span : row.spans) out += span.text;
  return out;
}

// For rows of one tone and no key; rows that mix tones build their spans and go through
// push_view_row.
void push_line(CommandView& view, RowKind kind, std::string text, SpanTone tone) {
  push_view_row(view, kind, std::nullopt, view_single_span(std::move(text), tone));
}

// Only a count of exactly 1 takes the singular, so 0 gives "0 entries" and 1 gives "1 entry".
std::string count_with_word(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// ---- /board ----

std::string board_text(const json& value, std::string_view name) { return json_str_field(value, name).value_or("?"); }
// A missing, negative or wrongly typed count reads as 0, so the rows can't tell it from a real
// zero.
std::uint64_t board_count(const json& value, std::string_view name) { return json_u64_field(value, name).value_or(0); }

// The first 10 characters of `updated`; empty when missing.
std::string board_date(const json& value) {
  // The cut counts Unicode characters, not bytes, so it never splits one. A shorter value is kept
  // whole.
  auto updated = json_str_field(value, "updated");
  if (!updated) return {};
  return std::string(utf8::first_scalars(*updated, 10));
}

std::string board_subtitle(const json& outcome) {
  return fmt::format("{}/{}", board_text(outcome, "project"), board_text(outcome, "board"));
}

void board_list_rows(CommandView& view, const json& outcome) {
  const std::vector<json> boards = json_array_field(outcome, "boards");
  // An empty list still gets the usage row and the "0 board(s)" note below, as the loop simply
  // runs no times.
  if (boards.empty()) push_line(view, RowKind::line, "No boards on this project.", SpanTone::warn);
  for (const json& board : boards) {
    push_line(view, RowKind::section, board_text(board, "name"), SpanTone::plain);
    if (auto unreadable = json_str_field(board, "unreadable")) {
      push_line(view, RowKind::text, fmt::format("unreadable: {}", *unreadable), SpanTone::warn);
      // An unreadable board shows its name and the reason only. It still counts in the closing
      // note, which uses the size of the whole list.
      continue;
    }
    push_line(view, RowKind::text,
              fmt::format("{} · {} · {} · {} · {} taken · {} done",
                          count_with_word(board_count(board, "entries"), "entry", "entries"),
                          count_with_word(board_count(board, "open_tasks"), "open task", "open tasks"),
                          count_with_word(board_count(board, "open_questions"), "open question", "open questions"),
                          count_with_word(board_count(board, "open_notes"), "open note", "open notes"),
                          board_count(board, "taken"), board_count(board, "done")),
              SpanTone::plain);
    // Without an `updated` string the whole row is dropped, even when the board names who changed
    // it.
    if (json_str_field(board, "updated")) {
      const std::string actor = board_actor_text(view_member(board, "updated_by"));
      const std::string date = board_date(board);
      push_line(
          view, RowKind::text,
          actor.empty() ? fmt::format("last change: {}", date) : fmt::format("last change: {} by {}", date, actor),
          SpanTone::muted);
    }
  }
  push_line(view, RowKind::line, "/board <board> · /board <board> <id>", SpanTone::muted);
  view = view_with_note(std::move(view), fmt::format("{} board(s)", boards.size()));
}

void board_page_rows(CommandView& view, const json& outcome) {
  const std::string board = board_text(outcome, "board");
  for (const json& entry : json_array_field(outcome, "entries")) {
    std::vector<ViewSpan> spans = board_entry_heading(entry);
    // Empty when nobody is named, including a `taken_by` of JSON null, and then the heading gets
    // no suffix.
    const std::string taken = board_actor_text(view_member(entry, "taken_by"));
    if (!taken.empty()) spans.push_back(view_span(fmt::format(" (taken by {})", taken), SpanTone::muted));
    push_view_row(view, RowKind::section, std::nullopt, std::move(spans));
    if (auto preview = json_str_field(entry, "preview"); preview && !preview->empty()) {
      // The renderer joins rows with line feeds, so one left inside a preview would start a line
      // without the frame's bar.
      std::replace(preview->begin(), preview->end(), '\n', ' ');
      push_line(view, RowKind::text, std::move(*preview), SpanTone::muted);
    }
  }
  const std::uint64_t page = board_count(outcome, "page");
  const std::uint64_t total_pages = board_count(outcome, "total_pages");
  // With one page or none there is nowhere to go, so the row is left out. On page 2 of 3 it links
  // pages 1 and 3; on page 1 of 3 it links only page 2.
  if (total_pages > 1) {
    std::vector<std::string> links;
    if (page >= 2) links.push_back(fmt::format("/board {} page {}", board, page - 1));
    if (page < total_pages) links.push_back(fmt::format("/board {} page {}", board, page + 1));
    push_line(view, RowKind::line, fmt::format("Page {}/{}  {}", page, total_pages, fmt::join(links, "  ")),
              SpanTone::muted);
  }
  push_line(view, RowKind::line, fmt::format("/board {} <id> shows entries in full", board), SpanTone::muted);
  // The note counts the outcome's `total`, not the entries listed here, which may be just one page
  // of them.
  const std::uint64_t total = board_count(outcome, "total");
  std::string note = count_with_word(total, "entry", "entries");
  if (const std::uint64_t removed = board_count(outcome, "removed"); removed != 0)
    note += fmt::format(" · {} removed", removed);
  view = view_with_note(std::move(view), std::move(note));
}

void board_entry_rows(CommandView& view, const json& outcome) {
  const std::vector<json> entries = json_array_field(outcome, "entries");
  for (const json& entry : entries) {
    push_view_row(view, RowKind::section, std::nullopt, board_entry_heading(entry));
    // Each line of the content becomes its own row, so that the renderer puts a bar before every
    // one. The lines are moved out of the temporary list, which lives until the loop ends.
    for (std::string& line : terminal::display_lines(board_text(entry, "content")))
      push_line(view, RowKind::text, std::move(line), SpanTone::strong);
    std::vector<std::string> parts{fmt::format("posted by {}", board_actor_text(view_member(entry, "posted_by")))};
    if (const std::string taken = board_actor_text(view_member(entry, "taken_by")); !taken.empty())
      parts.push_back(fmt::format("taken by {}", taken));
    if (const std::string date = board_date(entry); !date.empty()) parts.push_back(fmt::format("updated {}", date));
    push_line(view, RowKind::text, fmt::format("{}", fmt::join(parts, " | ")), SpanTone::muted);
  }
  view = view_with_note(std::move(view), fmt::format("{} shown", entries.size()));
}

// The comparison is exact and case-sensitive. Any other status, including the "?" that stands for
// a missing one, comes out muted.
SpanTone board_status_tone(std::string_view status) {
  if (status == "taken") return SpanTone::accent;
  if (status == "open") return SpanTone::warn;
  if (status == "done") return SpanTone::good;
  return SpanTone::muted;
}

// ---- /protocol ----

void protocol_show_rows(CommandView& view, const json& outcome) {
  const std::vector<json> notes = json_array_field(outcome, "notes");
  if (notes.empty()) {
    push_line(view, RowKind::line, "The session has no protocol yet.", SpanTone::warn);
    push_line(view, RowKind::line, "/protocol load <file>", SpanTone::muted);
    view = view_with_note(std::move(view), "empty");
    return;
  }
  for (const json& note : notes) {
    // A missing or non-string author gives an empty optional, which is not equal to "user", so
    // such a note is labelled "you".
    const bool by_user = json_str_field(note, "author") == std::optional<std::string>("user");
    push_view_row(
        view, RowKind::section, std::nullopt,
        {view_span("[", SpanTone::plain),
         by_user ? view_span("user", SpanTone::accent) : view_span("you", SpanTone::good),
         view_span("] ", SpanTone::plain), view_span(json_str_field(note, "id").value_or(""), SpanTone::muted)});
    for (std::string& line : terminal::display_lines(json_str_field(note, "content").value_or("")))
      push_line(view, RowKind::text, std::move(line), SpanTone::strong);
  }
  push_line(view, RowKind::line, "/protocol remove <id> · /protocol load <file>", SpanTone::muted);
  view = view_with_note(std::move(view), fmt::format("{} note(s)", notes.size()));
}

void protocol_remove_rows(CommandView& view, const json& outcome) {
  std::uint64_t removed = 0;
  for (const json& result : json_array_field(outcome, "results")) {
    const std::string id = json_str_field(result, "id").value_or("?");
    const json* flag = view_member(result, "removed");
    // The type is checked before get<bool>(), which throws on a value that is not a boolean. A
    // missing or non-boolean flag thus counts as not removed.
    if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
      push_line(view, RowKind::text, fmt::format("removed {}", id), SpanTone::plain);
      ++removed;
    } else {
      push_line(view, RowKind::text, fmt::format("{}: {}", id, json_str_field(result, "error").value_or("not removed")),
                SpanTone::warn);
    }
  }
  // One removal is enough to keep the view from being an error: with 1 of 3 removed the note is
  // "removed 1", and the other two show as warnings. No results at all also end in "nothing
  // removed".
  view = removed > 0 ? view_with_note(std::move(view), fmt::format("removed {}", removed))
                     : view_with_error_note(std::move(view), "nothing removed");
}

}  // namespace

// An empty string counts as present, so a caller's value_or fallback replaces only a missing or
// non-string member.
std::optional<std::string> json_str_field(const json& value, std::string_view name) {
  const json* member = view_member(value, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::uint64_t> json_u64_field(const json& value, std::string_view name) {
  const json* member = view_member(value, name);
  if (member == nullptr) return std::nullopt;
  // The unsigned form is tried first, since a value above the signed 64-bit maximum fits only
  // there. JSON built from signed C++ integers is stored as signed, which the next branch accepts
  // from 0 up; -1 and 3.0 both give no value.
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(member->get<std::int64_t>());
  return std::nullopt;
}

std::vector<json> json_array_field(const json& value, std::string_view name) {
  const json* member = view_member(value, name);
  if (member == nullptr || !member->is_array()) return {};
  // The elements are copied, so the list stays valid apart from the outcome. A caller can't tell
  // an empty array from a missing one.
  return std::vector<json>(member->begin(), member->end());
}

CommandView new_command_view(std::string title, std::optional<std::string> subtitle) {
  CommandView view;
  view.title = std::move(title);
  view.subtitle = std::move(subtitle);
  return view;
}

ViewSpan view_span(std::string text, SpanTone tone) { return ViewSpan{std::move(text), tone}; }

std::vector<ViewSpan> view_single_span(std::string text, SpanTone tone) { return {view_span(std::move(text), tone)}; }

void push_view_row(CommandView& view, RowKind kind, std::optional<std::string> key, std::vector<ViewSpan> spans) {
  view.rows.push_back(ViewRow{kind, std::move(key), std::move(spans)});
}

// Takes the view by value and hands it back, so callers move theirs in and must assign or return
// the result. The status is left as it was.
CommandView view_with_note(CommandView view, std::string note) {
  view.summary = std::move(note);
  return view;
}

CommandView view_with_error_note(CommandView view, std::string note) {
  view.summary = std::move(note);
  // This status is what makes the rendered last line show ✗ instead of ✓.
  view.status = hooks::ViewStatus::error;
  return view;
}

std::string render_view_text(const std::optional<CommandView>& view) {
  if (!view) return {};
  constexpr std::uint64_t kKeyWidthLimit = 20;
  std::uint64_t width = 0;
  // Only pair rows that have a key set the column width, measured in characters so that non-ASCII
  // keys line up too. Keys of 4 and 9 characters give 9; a longest key of 25 is capped at 20.
  for (const ViewRow& row : view->rows)
    if (row.kind == RowKind::pair && row.key) width = std::max(width, utf8::count_scalars(*row.key));
  width = std::min(width, kKeyWidthLimit);

  const std::string title = view->title.value_or("");
  std::vector<std::string> lines;
  lines.push_back("╭ " + title + (view->subtitle ? " · " + *view->subtitle : ""));
  for (const ViewRow& row : view->rows) {
    switch (row.kind) {
      case RowKind::section:
      // Sections and lines look alike in plain text; the difference in kind remains only in the
      // view itself.
      case RowKind::line: lines.push_back("│ " + row_text(row)); break;
      case RowKind::pair: {
        std::string key = row.key.value_or("");
        const std::uint64_t length = utf8::count_scalars(key);
        // The test keeps the unsigned subtraction from wrapping when a key is longer than the cap.
        // Such a key is printed whole, and its value starts further right than the others.
        if (length < width) key.append(width - length, ' ');
        lines.push_back("│   " + key + "  " + row_text(row));
        break;
      }
      case RowKind::blank: lines.push_back("│"); break;
      case RowKind::text: lines.push_back("│   " + row_text(row)); break;
    }
  }
  const bool failed = view->status == hooks::ViewStatus::error;
  lines.push_back(std::string("╰ ") + (failed ? "✗" : "✓") + " " + title +
                  (view->summary ? " · " + *view->summary : ""));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

hooks::AnswerRow new_status_field(std::string_view label, std::string value) {
  return hooks::AnswerRow{std::string(label), std::move(value)};
}

hooks::AnswerView command_output(const json& outcome, std::optional<CommandView> view) {
  hooks::AnswerView output;
  // The text is rendered before the view is moved into the output below; the other way round it
  // would be drawn from a moved-from view. Without a view the text is empty, while the data still
  // carries the outcome.
  output.text = render_view_text(view);
  output.data = codec::JsonValue(outcome);
  output.view = std::move(view);
  return output;
}

std::string board_actor_text(const json* actor) {
  if (actor == nullptr || !actor->is_object()) return {};
  const std::string role = json_str_field(*actor, "role").value_or("");
  const std::string client = json_str_field(*actor, "client").value_or("");
  // Both parts give "role/client", a single one stands alone, and neither gives an empty string,
  // which callers test to leave the actor out.
  if (!role.empty() && !client.empty()) return role + "/" + client;
  return role.empty() ? client : role;
}

std::vector<ViewSpan> board_entry_heading(const json& entry) {
  const std::string status = board_text(entry, "status");
  // Split in three so that only the status carries its tone. Id 7, kind "task", status "open" and
  // title "Tests" read "#7 task open Tests".
  return {view_span(fmt::format("#{} {} ", board_count(entry, "id"), board_text(entry, "kind")), SpanTone::plain),
          view_span(status, board_status_tone(status)),
          view_span(fmt::format(" {}", json_str_field(entry, "title").value_or("")), SpanTone::plain)};
}

std::optional<CommandView> board_view(const json& outcome) {
  const std::string subcommand = json_str_field(outcome, "subcommand").value_or("");
  if (subcommand == "boards") {
    CommandView view = new_command_view("/board", board_text(outcome, "project"));
    board_list_rows(view, outcome);
    return view;
  }
  if (subcommand == "entries") {
    CommandView view = new_command_view("/board", board_subtitle(outcome));
    board_page_rows(view, outcome);
    return view;
  }
  if (subcommand == "show") {
    CommandView view = new_command_view("/board", board_subtitle(outcome));
    board_entry_rows(view, outcome);
    return view;
  }
  // A missing board is reported as a warning row with the note "empty", not as an error, so the
  // view keeps its default status.
  if (subcommand == "missing") {
    CommandView view = new_command_view("/board", board_subtitle(outcome));
    push_line(view, RowKind::line, "No such board, or nothing on it.", SpanTone::warn);
    return view_with_note(std::move(view), "empty");
  }
  if (subcommand == "error")
    return view_with_error_note(new_command_view("/board"),
                                json_str_field(outcome, "message").value_or("unknown error"));
  return std::nullopt;
}

std::optional<CommandView> protocol_view(const json& outcome) {
  const std::string subcommand = json_str_field(outcome, "subcommand").value_or("");
  if (subcommand == "show") {
    CommandView view =
        new_command_view("/protocol", fmt::format("{} of {} characters", json_u64_field(outcome, "used").value_or(0),
                                                  json_u64_field(outcome, "budget").value_or(0)));
    protocol_show_rows(view, outcome);
    return view;
  }
  if (subcommand == "load") {
    CommandView view = new_command_view("/protocol");
    const std::uint64_t loaded = json_u64_field(outcome, "loaded").value_or(0);
    push_line(view, RowKind::text, fmt::format("loaded {} note(s)", loaded), SpanTone::plain);
    // Notes that were already stored get a row only when there are some, and they are not part of
    // the "loaded" count in the closing note.
    if (const std::uint64_t already = json_u64_field(outcome, "already_stored").value_or(0); already != 0)
      push_line(view, RowKind::text, fmt::format("{} already there", already), SpanTone::plain);
    return view_with_note(std::move(view), fmt::format("loaded {}", loaded));
  }
  if (subcommand == "remove") {
    CommandView view = new_command_view("/protocol");
    protocol_remove_rows(view, outcome);
    return view;
  }
  if (subcommand == "clear") {
    CommandView view = new_command_view("/protocol");
    // Clearing nothing is not an error: it gives the same message and "empty" note as showing a
    // protocol without notes.
    if (const std::uint64_t removed = json_u64_field(outcome, "removed").value_or(0); removed != 0) {
      push_line(view, RowKind::text, fmt::format("removed {} note(s)", removed), SpanTone::plain);
      return view_with_note(std::move(view), fmt::format("cleared {}", removed));
    }
    push_line(view, RowKind::line, "The session has no protocol yet.", SpanTone::warn);
    return view_with_note(std::move(view), "empty");
  }
  if (subcommand == "error")
    return view_with_error_note(new_command_view("/protocol"),
                                json_str_field(outcome, "message").value_or("unknown error"));
  return std::nullopt;
}

}  // namespace wendro::handlers
