/*
 * Turns the session's notes into one text block for the prompt, and compares two such texts to
 * tell the user what changed. Notes are loaded from the session's folder, put in a fixed order and
 * rendered behind a label and their id; the notice side parses those lines back instead of keeping
 * the notes. Renderer and line parser therefore share one format, "- [label] id: text", and must
 * change together. No state is held here: the caller supplies the block sent before.
 */
#include "wendro/supervisor/recite/protocol_pin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/session/supervisor_notice.hpp"
#include "wendro/supervisor/prompt_escape.hpp"

namespace wendro::supervisor::recite {

namespace {

void protocol_debug(std::string_view line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

std::string_view note_word(std::size_t count) { return count == 1 ? "note" : "notes"; }

// Just the exact source "user" gives the user's label; a note from any other source counts as the
// agent's own.
std::string_view note_label(const memory::MemoryEntry& note) {
  return note.lesson.source == "user" ? "[user]" : "[you]";
}

bool holds_id(const std::vector<ProtocolNote>& notes, const std::string& id) {
  return std::any_of(notes.begin(), notes.end(), [&](const ProtocolNote& n) { return n.first == id; });
}

}  // namespace

Result<std::vector<memory::MemoryEntry>> collect_recite_excerpts(std::string_view session_id) {
  auto folder = memory::session_memory_dir(memory::session_file_key(session_id));
  if (!folder) return tl::unexpected(folder.error());
  auto lessons = memory::load_lesson_folder(*folder);
  if (!lessons) return tl::unexpected(lessons.error());
  std::vector<memory::MemoryEntry> notes =
      memory::lessons_to_memory_entries(std::move(*lessons), memory::EntryOrigin::note);
  std::stable_sort(notes.begin(), notes.end(), [](const memory::MemoryEntry& a, const memory::MemoryEntry& b) {
    // Blocks are compared whole before they are sent, so the same notes in another order would go
    // out again as a change. The id settles equal times.
    if (a.lesson.created != b.lesson.created) return a.lesson.created < b.lesson.created;
    return a.id < b.id;
  });
  return notes;
}

std::string render_protocol_text(const std::vector<memory::MemoryEntry>& notes) {
  std::uint64_t characters = 0;
  // Counts the content before escaping, so the figure can differ from the length of the rendered
  // text. The budget is only stated in the text; a total above it cuts nothing here.
  for (const memory::MemoryEntry& note : notes) characters += utf8::count_scalars(note.lesson.content);
  std::string text = fmt::format(
      "Working protocol of this session: {} {}, {} of {} characters. Follow it. Notes marked {} are yours to keep "
      "current with the `memory` tool (scope `session`): replace one with `supersedes`, remove one with `delete`. "
      "Notes marked {} were loaded by the user: change them only when the user asks.",
      notes.size(), note_word(notes.size()), characters, kProtocolNotesBudget, "[you]", "[user]");
  for (const memory::MemoryEntry& note : notes) {
    // A note is the agent's own writing: it must not open or close a block.
    text += fmt::format("\n- {} {}: {}", note_label(note), note.id, escape_prompt_text(note.lesson.content));
  }
  return text;
}

// No block and a block without text mean different things to diff_pins: none leaves a protocol
// sent earlier in place, while a block without text takes it back. A blank id or a failed read
// therefore unpins nothing.
std::optional<record::Block> protocol_block(std::string_view session_id) {
  if (utf8::trim_space(session_id).empty()) {
    protocol_debug("No session protocol: the session id is " + utf8::debug_quoted(session_id));
    return std::nullopt;
  }
  auto notes = collect_recite_excerpts(session_id);
  if (!notes) {
    protocol_debug("Reading the session protocol failed: " + notes.error().to_string());
    return std::nullopt;
  }
  record::Block block{std::string(kProtocolBlockName), std::nullopt, {}, true};
  if (!notes->empty()) block.text = render_protocol_text(*notes);
  return block;
}

// "- [you] n1: Run lint" gives the pair " n1" and "Run lint". The label is cut off and the space
// before the id stays, which does not matter when ids are compared, since both sides are parsed
// here.
std::optional<ProtocolNote> parse_protocol_line(std::string_view line) {
  if (line.size() < 7 || !line.starts_with("- ")) return std::nullopt;
  std::string_view rest;
  if (line.substr(2, 5) == "[you]") {
    rest = line.substr(7);
  } else if (line.size() > 7 && line.substr(2, 6) == "[user]") {
    rest = line.substr(8);
  } else {
    return std::nullopt;
  }
  // The first ": " ends the id, so the note's text may hold more of them.
  const std::size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  return ProtocolNote{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 2))};
}

std::vector<ProtocolNote> parse_protocol_notes(std::string_view text) {
  std::vector<ProtocolNote> notes;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    // The opening sentence of the protocol text does not start with "- ", so it drops out here
    // like any other line that is not a note.
    if (auto note = parse_protocol_line(text.substr(at, end - at))) notes.push_back(std::move(*note));
    at = end + 1;
  }
  return notes;
}

std::vector<std::string> protocol_note_changes(const std::vector<ProtocolNote>& before,
                                               const std::vector<ProtocolNote>& now) {
  std::vector<std::string> lines;
  // With notes a and b before and b and c now, this gives "+ " with c's text, then "- " with a's.
  for (const ProtocolNote& note : now)
    if (!holds_id(before, note.first)) lines.push_back("+ " + note.second);
  for (const ProtocolNote& note : before)
    if (!holds_id(now, note.first)) lines.push_back("- " + note.second);
  return lines;
}

std::optional<std::string> protocol_change_notice(const std::optional<record::Block>& old_block,
                                                  const record::Block& new_block) {
  // diff_pins reports every kind of block, and this test keeps the others silent.
  if (new_block.name != kProtocolBlockName) return std::nullopt;
  const std::vector<ProtocolNote> now =
      new_block.text ? parse_protocol_notes(*new_block.text) : std::vector<ProtocolNote>{};
  const auto join = [](const std::vector<std::string>& lines) {
    std::string joined;
    for (const std::string& line : lines) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    return joined;
  };
  if (old_block && old_block->text) {
    const std::vector<std::string> lines = protocol_note_changes(parse_protocol_notes(*old_block->text), now);
    // The block can differ while its ids do not, as when a note's text was edited under the same
    // id. It is sent again, but the user gets no notice.
    if (lines.empty()) return std::nullopt;
    return "Session protocol changed:\n" + join(lines);
  }
  if (now.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const ProtocolNote& note : now) lines.push_back("- " + note.second);
  return fmt::format("Session protocol ({} {}):\n{}", now.size(), note_word(now.size()), join(lines));
}

void notify_protocol_change(const std::optional<record::Block>& old_block, const record::Block& new_block) {
  if (auto notice = protocol_change_notice(old_block, new_block)) session::emit_supervisor_notice(*notice);
}

}  // namespace wendro::supervisor::recite
