/*
 * Lists, shows, deletes and clears the lessons of a project and role, and answers with outcome
 * objects that a renderer turns into views. The words are parsed first, and each action then loads
 * the lessons itself, so no listing is kept between commands. The number a person types is the
 * 1-based position in the full listing, which also holds when the printed list was filtered. Wrong
 * words come back as an outcome of the form `error`, while a store that cannot be read fails the
 * whole command.
 */
#include "wendro/commands/learning.hpp"

#include <cmath>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "wendro/core/utf8.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::commands {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Used for the number of pages as well as for the slice of rows, which must agree or a page would
// repeat or skip lessons.
constexpr std::uint64_t kPageSize = 15;

// Lowers by the root locale, so the result does not depend on the machine's language: `I` becomes
// `i` even under a Turkish locale. The mapping covers all of Unicode and may change the length, so
// offsets in the result do not fit the original text.
std::string lower_full(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string join_words(const std::vector<std::string>& words, std::string_view separator) {
  return fmt::format("{}", fmt::join(words, separator));
}

// JSON has no number for NaN or infinity, so null takes their place; the list view then falls back
// to 0.5.
json importance_json(double importance) { return std::isfinite(importance) ? json(importance) : json(nullptr); }

json lesson_row(const memory::Lesson& lesson, std::uint64_t index) {
  return json{{"confidence", lesson.confidence},
              {"content", lesson.content},
              {"created", lesson.created},
              {"evidence", lesson.evidence},
              {"id", memory::lesson_file_stem(lesson)},
              {"importance", importance_json(lesson.importance)},
              {"index", index},
              {"last_used", lesson.last_used},
              {"memory_type", lesson.memory_type},
              {"outcome", memory::outcome_name(lesson.outcome)},
              {"related", lesson.related},
              {"scope", lesson.scope},
              {"tags", lesson.tags},
              {"title", lesson.title},
              {"use_count", lesson.use_count}};
}

// The project's lessons, then the global ones, each in folder order.
Result<std::vector<memory::Lesson>> load_listing(std::string_view role, std::string_view project) {
  return memory::poll_list_project_lessons(role, project);
}

// Hot figures come from the listing passed in, cold ones from the archive files of the project
// folder and the global folder. The listing must be the unfiltered one, or the totals would shrink
// with the pattern. A failure on either folder or archive ends the whole count.
Result<json> lesson_storage_totals(const std::vector<memory::Lesson>& listing, std::string_view role,
                                   std::string_view project) {
  auto project_folder = memory::project_lesson_dir(project, role);
  if (!project_folder) return fail(project_folder.error());
  auto global_folder = memory::global_lesson_dir();
  if (!global_folder) return fail(global_folder.error());
  auto project_archive = memory::list_archive_files(*project_folder);
  if (!project_archive) return fail(project_archive.error());
  auto global_archive = memory::list_archive_files(*global_folder);
  if (!global_archive) return fail(global_archive.error());

  std::uint64_t hot_tokens = 0, cold_tokens = 0, scoped_hot = 0, global_hot = 0;
  // The first number of each pair is hot and the second cold. A type found only in the archive
  // still gets an entry: one archived lesson gives 0 hot and 1 cold.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_type;
  for (const memory::Lesson& lesson : listing) {
    hot_tokens += lesson_token_estimate(lesson);
    (lesson.scope == "global" ? global_hot : scoped_hot) += 1;
    by_type[lesson.memory_type].first += 1;
  }
  for (const auto* archive : {&*project_archive, &*global_archive})
    for (const memory::Lesson& lesson : *archive) {
      cold_tokens += lesson_token_estimate(lesson);
      by_type[lesson.memory_type].second += 1;
    }
  json types = json::object();
  for (const auto& [type, counts] : by_type) types[type] = json{{"cold", counts.second}, {"hot", counts.first}};
  return json{{"by_type", std::move(types)},
              {"cold_items", project_archive->size() + global_archive->size()},
              {"cold_tokens", cold_tokens},
              {"global_cold", global_archive->size()},
              {"global_hot", global_hot},
              {"hot_items", listing.size()},
              {"hot_tokens", hot_tokens},
              {"scoped_cold", project_archive->size()},
              {"scoped_hot", scoped_hot}};
}

// One hit in the content, the title or a single tag is enough. Each text is tested alone, so a
// pattern cannot begin in the title and end in a tag.
bool lesson_matches(const std::string& pattern, const memory::Lesson& lesson) {
  if (pattern_matches(pattern, lesson.content) || pattern_matches(pattern, lesson.title)) return true;
  for (const std::string& tag : lesson.tags)
    if (pattern_matches(pattern, tag)) return true;
  return false;
}

// Expects a page of at least 1, which the word parser ensures; page 0 would wrap around in the
// subtraction below. The storage totals describe the whole store whatever the pattern.
Result<LearningOutcome> run_list(std::string_view role, std::string_view project, std::uint64_t page,
                                 const std::optional<std::string>& pattern) {
  auto listing = load_listing(role, project);
  if (!listing) return fail(listing.error());
  auto storage = lesson_storage_totals(*listing, role, project);
  if (!storage) return fail(storage.error());

  std::vector<std::uint64_t> matching;  // 0-based positions in the listing
  for (std::size_t at = 0; at < listing->size(); ++at)
    if (!pattern || lesson_matches(*pattern, (*listing)[at])) matching.push_back(at);
  const std::uint64_t total = matching.size();
  // Rounds up: 31 matches give (31 + 14) / 15 = 3 pages, 30 give 2, and none gives 0. Page 1 of an
  // empty result is therefore let through below and answers with no rows.
  const std::uint64_t total_pages = (total + kPageSize - 1) / kPageSize;
  // With nothing matching, a page past the first is refused the same way.
  if ((total > 0 || page > 1) && page > total_pages)
    return learning_error_outcome(fmt::format("page {} not found — total pages: {}", page, total_pages));

  json rows = json::array();
  // Page 3 of 31 matches runs from 30 up to min(45, 31) = 31, which is one row. The page check
  // above has to come first, as it also keeps these products small.
  const std::uint64_t begin = (page - 1) * kPageSize;
  const std::uint64_t end = std::min(page * kPageSize, total);
  for (std::uint64_t at = begin; at < end; ++at)
    rows.push_back(lesson_row((*listing)[matching[at]], matching[at] + 1));
  return LearningOutcome{json{{"lessons", std::move(rows)},
                              {"page", page},
                              {"pattern", pattern ? json(*pattern) : json(nullptr)},
                              {"project", project},
                              {"role", role},
                              {"storage", std::move(*storage)},
                              {"subcommand", "list"},
                              {"total", total},
                              {"total_pages", total_pages}}};
}

// Resolves the index against a listing loaded now, so a number printed earlier may point to
// another lesson once the store has changed.
Result<LearningOutcome> run_show(std::string_view role, std::string_view project, std::uint64_t index) {
  auto listing = load_listing(role, project);
  if (!listing) return fail(listing.error());
  if (index > listing->size())
    return learning_error_outcome(
        fmt::format("index {} out of range — {} memory item(s) total", index, listing->size()));
  // Relies on an index of at least 1: the caller refuses 0, and the check above refuses numbers
  // past the end, which covers an empty listing too.
  const memory::Lesson& lesson = (*listing)[index - 1];
  const std::string id = memory::lesson_file_stem(lesson);
  // The path shown is built from the lesson's folder and its id, whereas deletion uses the path
  // the lesson was loaded from. It is null when the folder cannot be determined.
  auto folder = memory::lesson_folder_of(lesson);
  return LearningOutcome{json{{"confidence", lesson.confidence},
                              {"content", lesson.content},
                              {"created", lesson.created},
                              {"evidence", lesson.evidence},
                              {"id", id},
                              {"importance", importance_json(lesson.importance)},
                              {"index", index},
                              {"last_used", lesson.last_used},
                              {"memory_type", lesson.memory_type},
                              {"outcome", memory::outcome_name(lesson.outcome)},
                              {"path", folder ? json((*folder / (id + ".md")).string()) : json(nullptr)},
                              {"related", lesson.related},
                              {"scope", lesson.scope},
                              {"source", lesson.source},
                              {"subcommand", "show"},
                              {"tags", lesson.tags},
                              {"title", lesson.title},
                              {"use_count", lesson.use_count}}};
}

// Removes the file the lesson was listed from, and only that one: a lesson
// whose file is gone, or whose file name is not its id, is not found.
Status delete_listed_lesson(const memory::Lesson& lesson, const std::string& id) {
  const fs::path path(lesson.path);
  // Compares the name without its last extension, so `abc.md` passes for the id `abc`. The test
  // runs before anything is removed.
  if (lesson.path.empty() || path.stem().string() != id) return fail(fmt::format("lesson '{}' not found", id));
  std::error_code ec;
  // `remove` gives false in two cases: with an error code when the system refused, and without one
  // when the file was already gone. Only the first has a system message to pass on.
  if (!fs::remove(path, ec)) {
    if (ec) return fail(Error(ec.message()));
    return fail(fmt::format("lesson '{}' not found", id));
  }
  return {};
}

// The listing includes the global lessons, so an index can remove one of those as well, not just a
// lesson of the project.
Result<LearningOutcome> run_delete(std::string_view role, std::string_view project, std::uint64_t index) {
  auto listing = load_listing(role, project);
  if (!listing) return fail(listing.error());
  if (listing->empty() || index > listing->size())
    return learning_error_outcome(fmt::format("index {} out of range — {} lesson(s) total", index, listing->size()));
  const memory::Lesson& lesson = (*listing)[index - 1];
  const std::string id = memory::lesson_file_stem(lesson);
  const std::string preview(utf8::first_scalars(lesson.content, 60));
  // A refused deletion is an error outcome with the reason in its message; only a listing that
  // cannot be loaded fails the command.
  if (auto removed = delete_listed_lesson(lesson, id); !removed)
    return learning_error_outcome("delete failed: " + removed.error().to_string());
  return LearningOutcome{json{{"content_preview", preview}, {"id", id}, {"index", index}, {"subcommand", "delete"}}};
}

// Goes on after a failed deletion and collects the reasons, so one stubborn file does not keep the
// others. `total` is the number loaded: 5 lessons with 1 failure give `deleted` 4 and one entry in
// `errors`.
Result<LearningOutcome> run_clear(std::string_view role, std::string_view project) {
  auto lessons = memory::load_project_lessons(role, project);
  if (!lessons) return fail(lessons.error());
  std::uint64_t deleted = 0;
  json errors = json::array();
  for (const memory::Lesson& lesson : *lessons) {
    const std::string id = memory::lesson_file_stem(lesson);
    if (auto removed = delete_listed_lesson(lesson, id); removed)
      ++deleted;
    else
      errors.push_back(id + ": " + removed.error().to_string());
  }
  auto folder = memory::project_lesson_dir(project, role);
  if (!folder) return fail(folder.error());
  const fs::path archive = *folder / ".archive";
  bool archived_cleared = false;
  std::error_code ec;
  // Looks at the entry itself without following a symbolic link, and `remove_all` likewise removes
  // a link and not its target. With no archive present nothing is done and `archived_cleared`
  // stays false.
  if (fs::symlink_status(archive, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(archive, ec);
    if (ec)
      errors.push_back(archive.string() + ": " + ec.message());
    else
      archived_cleared = true;
  }
  return LearningOutcome{json{{"archived_cleared", archived_cleared},
                              {"deleted", deleted},
                              {"errors", std::move(errors)},
                              {"subcommand", "clear"},
                              {"total", lessons->size()}}};
}

}  // namespace

// Callers return this as a successful result, so the message reaches the renderer, which sets the
// error status and uses the text as the summary.
LearningOutcome learning_error_outcome(std::string message) {
  return LearningOutcome{json{{"message", std::move(message)}, {"subcommand", "error"}}};
}

// Takes the whole word or nothing: `+7` gives 7, while `+`, `++7`, `-7`, `7a` and the empty word
// give no number. Zero is accepted here, so callers that need a positive number check for it
// themselves.
std::optional<std::uint64_t> parse_count_word(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With
    // 18446744073709551615 as the largest value, 1844674407370955161 may still take a final 5, but
    // a final 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Cuts the pattern at its stars and looks for the pieces from left to right, each after the end of
// the one before. `a*c` fits `abc` but not `abcd`, and a lone `*` fits every text.
bool pattern_matches(std::string_view pattern, std::string_view text) {
  const std::string p = lower_full(pattern);
  const std::string t = lower_full(text);
  std::vector<std::string_view> pieces;
  std::string_view rest = p;
  for (std::size_t star; (star = rest.find('*')) != std::string_view::npos; rest.remove_prefix(star + 1))
    pieces.push_back(rest.substr(0, star));
  // The text after the last star is added even when empty, so there is always one piece more than
  // stars: `ab*` gives `ab` and an empty piece.
  pieces.push_back(rest);
  // Without a star the whole text has to be equal, not just contain the pattern.
  if (pieces.size() == 1) return t == p;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    const std::size_t found = t.find(pieces[i], at);
    if (found == std::string::npos) return false;
    // Text before the first star must stand at the very start. For a pattern that begins with a
    // star the first piece is empty and was skipped above, so the match may begin anywhere.
    if (i == 0 && found != 0) return false;
    at = found + pieces[i].size();
  }
  const std::string_view last = pieces.back();
  // The search takes the earliest hit, which need not be the end: `a*b` on `abab` finds the first
  // `b`, and this check accepts because the text also ends in `b`. An empty last piece leaves the
  // end open.
  if (!last.empty()) return t.size() >= last.size() && std::string_view(t).substr(t.size() - last.size()) == last;
  return true;
}

// Joins the fields with line breaks and counts them as one text. Empty fields keep their line
// break, so a lesson with neither tags, links nor evidence is counted with a few trailing breaks.
std::uint64_t lesson_token_estimate(const memory::Lesson& lesson) {
  const std::string text = lesson.title + "\n" + lesson.content + "\n" + join_words(lesson.tags, " ") + "\n" +
                           join_words(lesson.related, " ") + "\n" + join_words(lesson.evidence, " ");
  return tokens::count_tokens(text);
}

// The prefix only serves the usage texts, so they name the command the way it was called. No words
// at all means the first page without a pattern.
Result<LearningOutcome> run_learning_command(std::string_view prefix, std::string_view role, std::string_view project,
                                             const std::vector<std::string>& words) {
  if (words.empty()) return run_list(role, project, 1, std::nullopt);
  const std::string& action = words.front();
  if (action == "list") {
    std::uint64_t page = 1;
    std::optional<std::string> pattern;
    for (std::size_t i = 1; i < words.size(); ++i) {
      // The star is looked for first, so `2*` is a pattern and not a page. Page and pattern may
      // come in either order, and of two of the same kind the later one counts.
      if (words[i].find('*') != std::string::npos) {
        pattern = words[i];
      } else if (auto number = parse_count_word(words[i])) {
        page = *number;
      } else {
        return learning_error_outcome(
            fmt::format("invalid argument '{}' — expected a page number or a *pattern*", words[i]));
      }
    }
    // Checked after the loop so that it judges the page that finally counts: `list 0 2` is page 2
    // and passes.
    if (page == 0) return learning_error_outcome("page number must be a positive integer");
    return run_list(role, project, page, pattern);
  }
  if (action == "show" || action == "get") {
    // A missing index, a word that is no number and 0 all get the same usage text; deletion below
    // tells a missing index from an invalid one.
    const auto number = words.size() > 1 ? parse_count_word(words[1]) : std::nullopt;
    if (!number || *number == 0) return learning_error_outcome(fmt::format("usage: {} show <index>", prefix));
    return run_show(role, project, *number);
  }
  if (action == "delete" || action == "remove" || action == "rm") {
    if (words.size() < 2) return learning_error_outcome(fmt::format("usage: {} delete <index>", prefix));
    const auto number = parse_count_word(words[1]);
    if (!number || *number == 0)
      return learning_error_outcome(fmt::format("invalid index '{}' — must be a positive integer", words[1]));
    return run_delete(role, project, *number);
  }
  if (action == "clear") return run_clear(role, project);
  return learning_error_outcome(
      fmt::format("unknown subcommand '{}' — use: list, show, delete, clear, evolution", action));
}

}  // namespace wendro::commands
