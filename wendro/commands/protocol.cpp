/*
 * Answers the /protocol command with a JSON object whose "subcommand" tells the caller which
 * answer it got, errors included. The entry function splits the text into a first word and the
 * rest, then hands over to one helper per subcommand. The helpers keep no state between calls:
 * each collects the session's notes afresh and works on the files behind them. Loading checks the
 * whole file before it stores the first note, so a refused file changes nothing.
 */
#include "wendro/commands/protocol.hpp"

#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/supervisor/recite/protocol_pin.hpp"

namespace wendro::commands {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Both limits count Unicode scalar values, not bytes. The messages in protocol_load spell out 2000
// and 200 as text, so they have to change together with these constants.
constexpr std::uint64_t kNotesBudget = 2000;
constexpr std::uint64_t kNoteLimit = 200;
constexpr std::string_view kProtocolUsage = "usage: /protocol [show | remove <id>... | clear | load <file>]";

json protocol_error(std::string message) { return json{{"message", std::move(message)}, {"subcommand", "error"}}; }

// Measures stored notes the way protocol_load measures new ones, so the two sums can be compared.
// A precomposed "é" counts as one although it takes two bytes in UTF-8.
std::uint64_t used_characters(const std::vector<memory::MemoryEntry>& notes) {
  std::uint64_t used = 0;
  for (const auto& note : notes) used += utf8::count_scalars(note.lesson.content);
  return used;
}

std::string delete_failure(const fs::path& path, const std::error_code& ec) {
  return fmt::format("delete the session note {}: {}", path.string(), ec.message());
}

// Removes the file; an error text when it cannot.
std::optional<std::string> remove_note_file(const memory::MemoryEntry& note) {
  const fs::path path(note.lesson.path);
  std::error_code ec;
  // fs::remove returns false without setting an error code when the file does not exist, so that
  // case gets its own code here; otherwise the message would end in a success text.
  if (!fs::remove(path, ec)) return delete_failure(path, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  return std::nullopt;
}

json protocol_show(const std::string& session_id) {
  auto notes = supervisor::recite::collect_recite_excerpts(session_id);
  if (!notes) return protocol_error(notes.error().to_string());
  json rows = json::array();
  for (const auto& note : *notes)
    rows.push_back(json{{"author", note.lesson.source == "user" ? "user" : "agent"},
                        {"content", note.lesson.content},
                        {"id", note.id}});
  return json{{"budget", kNotesBudget}, {"notes", std::move(rows)}, {"subcommand", "show"},
              {"used", used_characters(*notes)}};
}

json protocol_remove(const std::string& session_id, std::string_view rest) {
  json results = json::array();
  // Splits the ids at Unicode white space. Runs of spaces give no empty ids, and bytes that are
  // not valid UTF-8 stay part of their word.
  for (const std::string& id : [&] {
         std::vector<std::string> ids;
         std::string word;
         for (std::size_t at = 0; at < rest.size();) {
           const utf8::Decoded d = utf8::decode(rest, at);
           if (d.valid && utf8::is_space(d.scalar)) {
             if (!word.empty()) ids.push_back(std::move(word));
             word.clear();
           } else {
             word.append(rest.substr(at, d.length));
           }
           at += d.length;
         }
         if (!word.empty()) ids.push_back(std::move(word));
         return ids;
       }()) {
    // Collected again for each id, so the lookup does not rest on a list taken before an earlier
    // id's file was removed. A failure is recorded in the row of its id and the remaining ids are
    // still tried.
    auto notes = supervisor::recite::collect_recite_excerpts(session_id);
    if (!notes) {
      results.push_back(json{{"error", notes.error().to_string()}, {"id", id}, {"removed", false}});
      continue;
    }
    const memory::MemoryEntry* found = nullptr;
    for (const auto& note : *notes)
      if (note.id == id) found = &note;
    if (found == nullptr) {
      results.push_back(
          json{{"error", fmt::format("no session note has the id `{}`", id)}, {"id", id}, {"removed", false}});
      continue;
    }
    if (auto failed = remove_note_file(*found))
      results.push_back(json{{"error", *failed}, {"id", id}, {"removed", false}});
    else
      results.push_back(json{{"id", id}, {"removed", true}});
  }
  return json{{"results", std::move(results)}, {"subcommand", "remove"}};
}

json protocol_clear(const std::string& session_id) {
  auto notes = supervisor::recite::collect_recite_excerpts(session_id);
  if (!notes) return protocol_error(notes.error().to_string());
  // The first file that cannot be removed ends the command with an error; the notes removed before
  // it stay removed.
  for (const auto& note : *notes)
    if (auto failed = remove_note_file(note)) return protocol_error(*failed);
  return json{{"removed", notes->size()}, {"subcommand", "clear"}};
}

// The note text of a file line; none for a line that holds no note.
std::optional<std::string> note_of_line(std::string_view line) {
  line = utf8::trim_space(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.starts_with("- ") || line.starts_with("* ")) {
    line = utf8::trim_space_start(line.substr(2));
  } else {
    // A number counts as a list marker only when a full stop and a space follow: "12. Run tests"
    // becomes "Run tests", while "3.5 is the limit" is kept whole.
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits > 0 && line.substr(digits).starts_with(". ")) line = utf8::trim_space_start(line.substr(digits + 2));
  }
  return std::string(line);
}

json protocol_load(const memory::MemoryContext& context, const std::string& session_id, std::string_view name) {
  fs::path path(name);
  if (!path.is_absolute()) path = context.workdir / path;
  auto text = files::read_file(path);
  if (!text) return protocol_error(fmt::format("reading {}: {}", path.string(), text.error().to_string()));
  if (!utf8::valid(*text)) return protocol_error(fmt::format("reading {}: stream did not contain valid UTF-8", path.string()));

  struct Note {
    std::uint64_t line;
    std::string text;
  };
  std::vector<Note> notes;
  std::uint64_t number = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank and "#" lines are counted too, so the messages below name the line's real place in the
    // file.
    ++number;
    if (auto note = note_of_line(line)) notes.push_back({number, std::move(*note)});
    // The last line may lack a line break. Without this exit `end + 1` would wrap to 0, nothing
    // would be cut off and the loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  for (const Note& note : notes)
    if (const auto count = utf8::count_scalars(note.text); count > kNoteLimit)
      return protocol_error(fmt::format(
          "nothing was loaded: line {} has {} characters and a note holds at most 200", note.line, count));
  // Maps each stem to the first note that has it; the pointers stay valid because `notes` no
  // longer grows. A line repeated word for word passes, and only differing texts with the same
  // stem are refused.
  std::map<std::string, const Note*> stems;
  for (const Note& note : notes) {
    memory::Lesson lesson = memory::default_lesson();
    lesson.content = note.text;
    const std::string stem = memory::lesson_file_stem(lesson);
    auto [earlier, fresh] = stems.emplace(stem, &note);
    if (!fresh && earlier->second->text != note.text)
      return protocol_error(fmt::format(
          "nothing was loaded: lines {} and {} start with the same words, and notes loaded together are told apart "
          "by their first words",
          earlier->second->line, note.line));
  }
  std::uint64_t needed = 0;
  for (const Note& note : notes) needed += utf8::count_scalars(note.text);
  auto present = supervisor::recite::collect_recite_excerpts(session_id);
  if (!present) return protocol_error(present.error().to_string());
  const std::uint64_t used = used_characters(*present);
  // `used` may be above the budget, and the unsigned subtraction would then wrap to a huge number.
  // With 1900 used, 100 are free; with 2100 used, none are.
  const std::uint64_t free = used > kNotesBudget ? 0 : kNotesBudget - used;
  if (needed > free)
    return protocol_error(fmt::format("nothing was loaded: the file needs {} characters and {} of 2000 are free", needed,
                                    free));
  std::uint64_t loaded = 0, already = 0;
  for (const Note& note : notes) {
    memory::NoteRequest request;
    request.content = note.text;
    request.scope = memory::NoteScope::session;
    auto stored = memory::memory_store_action(context, request, "user");
    if (!stored) return protocol_error(stored.error().to_string());
    (stored->stored ? loaded : already) += 1;
  }
  return json{{"already_stored", already}, {"loaded", loaded}, {"subcommand", "load"}};
}

}  // namespace

json protocol_slash_command(const memory::MemoryContext& context, std::string_view text) {
  if (!context.session_id || utf8::is_blank(*context.session_id))
    return protocol_error("This session has no id Wendro can keep a protocol under.");
  const std::string& session_id = *context.session_id;
  text = utf8::trim_space(text);
  if (text.empty()) return protocol_show(session_id);
  // Both start at the end of the text, so a lone word such as "show" leaves an empty rest. In
  // "remove a1 b2" the space at 6 gives split 6 and after 7: the word is "remove" and the rest "a1
  // b2".
  std::size_t split = text.size();
  std::size_t after = text.size();
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Decoded d = utf8::decode(text, at);
    if (d.valid && utf8::is_space(d.scalar)) {
      split = at;
      after = at + d.length;
      break;
    }
    at += d.length;
  }
  const std::string_view word = text.substr(0, split);
  const std::string_view rest = utf8::trim_space(text.substr(after));
  if (word == "show" && rest.empty()) return protocol_show(session_id);
  if (word == "clear" && rest.empty()) return protocol_clear(session_id);
  if (word == "remove" && !rest.empty()) return protocol_remove(session_id, rest);
  if (word == "load" && !rest.empty()) return protocol_load(context, session_id, rest);
  // Also reached by a known word with the wrong rest, such as "show x" or "remove" without an id.
  return protocol_error(std::string(kProtocolUsage));
}

}  // namespace wendro::commands
