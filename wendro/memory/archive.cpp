/*
 * Retires lesson files into a folder's `.archive` and finds them again. archive_lesson first
 * appends a line to the catalog and then moves the file; find_archived_lesson follows the
 * catalog's lines to the files, while list_archive_files walks the type folders without the
 * catalog. cold_archive_stale_lessons picks old, weak lessons, sends each through archive_lesson
 * and books the count. The retention totals are shared by the whole process behind a mutex, and
 * the installed booker is held in an atomic.
 */
#include "wendro/memory/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "wendro/codec/codec.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/rfc3339.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/clock.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/store.hpp"

namespace wendro::codec {

using wendro::memory::ArchiveCatalogEntry;

// Serves both reading and writing of catalog lines, so these keys are the format on disk. All are
// required: after a rename or a new required key, lines already written no longer decode and
// read_catalog skips them.
template <>
struct Record<ArchiveCatalogEntry> {
  using E = ArchiveCatalogEntry;
  static constexpr std::string_view display = "ArchiveCatalogEntry";
  static constexpr auto fields = std::tuple{
      required("memory_type", &E::memory_type), required("file", &E::file),
      required("title", &E::title),             required("preview", &E::preview),
      required("tags", &E::tags),               required("importance", &E::importance),
      required("created", &E::created),
  };
};

}  // namespace wendro::codec

namespace wendro::memory {

namespace {

// Counted in Unicode scalars, not bytes, so the cut never splits a character.
constexpr std::size_t kPreviewChars = 320;
// 90 × 86400 = 7,776,000 seconds.
constexpr std::int64_t kStaleSeconds = 90LL * 86400;
// The limit itself still counts as weak: 0.4 can be archived, 0.41 cannot.
constexpr double kStaleImportance = 0.4;

// Guards retention_state only; the booker is called without it.
std::mutex retention_mutex;
RetentionTotals retention_state;
std::atomic<RetentionBooker> retention_booker{nullptr};

// Does not follow a symbolic link, so a dangling link counts as existing and its name as taken.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

Result<ArchiveCatalogEntry> deserialize_catalog_entry(std::string_view line) {
  return codec::read_json<ArchiveCatalogEntry>(line);
}

std::string serialize_catalog_entry(const ArchiveCatalogEntry& entry) {
  std::string out;
  (void)codec::write_json(out, entry);
  // JSON escapes line feeds inside strings, so this is the only raw one and catalog_entries can
  // split on it.
  out.push_back('\n');
  return out;
}

namespace {

// The entry of one catalog line, if it decodes. A carriage return before a
// line feed belongs to the break; a line cut inside a character (an append
// that a crash tore) does not decode.
Result<ArchiveCatalogEntry> catalog_line_entry(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!utf8::valid(line)) return fail("the catalog line is not valid UTF-8");
  return deserialize_catalog_entry(line);
}

// The entries of a catalog's text in line order; lines that do not decode
// are skipped.
std::vector<ArchiveCatalogEntry> catalog_entries(std::string_view text) {
  std::vector<ArchiveCatalogEntry> entries;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last piece is tried even without a line feed, and a final line feed yields no extra
    // empty line: "a\nb" and "a\nb\n" both give two lines.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (auto entry = catalog_line_entry(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

// Existence is asked only after a failed read, to tell a missing catalog (none) from one that is
// there but unreadable (an error). An empty catalog gives an empty vector, not none.
Result<std::optional<std::vector<ArchiveCatalogEntry>>> read_catalog(const fs::path& folder) {
  fs::path catalog = folder / ".archive" / "catalog.jsonl";
  auto text = files::read_file(catalog);
  if (!text) {
    if (!path_exists(catalog)) return std::optional<std::vector<ArchiveCatalogEntry>>{};
    return fail(std::move(text.error()).context(fmt::format("read learning catalog {}", catalog.string())));
  }
  return std::optional<std::vector<ArchiveCatalogEntry>>(catalog_entries(*text));
}

Result<std::optional<Lesson>> find_archived_lesson(const fs::path& folder, std::string_view content) {
  // The catalog is read as retrieval reads it: a line that does not decode,
  // wherever it stands, costs only itself.
  auto catalog = read_catalog(folder);
  if (!catalog) return fail(std::move(catalog.error()));
  if (!*catalog) return std::optional<Lesson>{};
  const std::string_view wanted = utf8::trim_space(content);
  for (const ArchiveCatalogEntry& entry : **catalog) {
    auto path = lesson_archive_path(entry, folder);
    if (!path) continue;
    auto lesson = read_lesson_file(*path);
    // An unreadable file ends the search, even if a later line would match.
    if (!lesson) return fail(std::move(lesson.error()));
    // Compares the file's full content; the catalog's preview stops at 320 scalars and could match
    // the wrong lesson.
    if (!*lesson || utf8::trim_space((*lesson)->content) != wanted) continue;
    (*lesson)->path = path->string();
    return lesson;
  }
  return std::optional<Lesson>{};
}

// Both names come from the catalog's text and become parts of a path, so each is checked before it
// is joined.
std::optional<fs::path> lesson_archive_path(const ArchiveCatalogEntry& entry, const fs::path& folder) {
  if (!check_plain_component(entry.memory_type, "memory type")) return std::nullopt;
  if (!check_plain_component(entry.file, "file") || !entry.file.ends_with(".md")) return std::nullopt;
  return folder / ".archive" / entry.memory_type / entry.file;
}

Result<std::vector<Lesson>> list_archive_files(const fs::path& folder) {
  fs::path archive = folder / ".archive";
  std::vector<Lesson> out;
  std::error_code ec;
  fs::directory_iterator it(archive, ec);
  if (ec) {
    // A folder that never archived anything has no `.archive`: an empty list, not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(Error(ec.message()).context(fmt::format("read learning archive {}", archive.string())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error(ec.message()));
    // A separate error code, so a failed type test only skips this entry and does not look like a
    // failed walk. catalog.jsonl is passed over here as well, being no directory.
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    auto lessons = load_lesson_folder(it->path());
    if (!lessons) return lessons;
    for (auto& lesson : *lessons) out.push_back(std::move(lesson));
  }
  // Catches a step that failed and left the iterator at its end; without it a list cut short would
  // pass as complete.
  if (ec) return fail(Error(ec.message()));
  return out;
}

Result<std::pair<fs::path, fs::path>> archive_lesson(const Lesson& lesson) {
  auto folder = lesson_folder_of(lesson);
  if (!folder) return fail(folder.error());
  const std::string stem = lesson_file_stem(lesson);
  fs::path hot = *folder / (stem + ".md");
  if (!path_exists(hot)) return fail(fmt::format("hot memory file is missing: {}", hot.string()));
  // Tested before anything is written, since lesson_archive_path refuses such a type and the
  // lesson could not be found again through the catalog.
  if (auto ok = check_plain_component(lesson.memory_type, "memory type"); !ok) {
    return fail(std::move(ok.error()).context("the lesson's memory type cannot name its archive folder"));
  }
  fs::path type_folder = *folder / ".archive" / lesson.memory_type;
  if (auto made = files::create_dirs(type_folder, 0700); !made) return fail(made.error());
  std::string name = stem + ".md";
  // rename would silently replace a file of the same name. With `tabs.md` and `tabs-1.md` taken,
  // the lesson becomes `tabs-2.md`.
  for (std::uint64_t n = 1; path_exists(type_folder / name); ++n) name = fmt::format("{}-{}.md", stem, n);
  if (!utf8::valid(name)) return fail("archive filename is not UTF-8");

  ArchiveCatalogEntry entry{lesson.memory_type, name, lesson.title,
                            std::string(utf8::first_scalars(lesson.content, kPreviewChars)), lesson.tags,
                            lesson.importance, lesson.created};
  std::string line = serialize_catalog_entry(entry);
  fs::path catalog = *folder / ".archive" / "catalog.jsonl";
  // Appended under the catalog's own lock: a failed append is cut back, and a
  // last line that a crash tore (it does not decode) is cut off rather than
  // run into.
  files::AppendOptions options;
  options.sync = true;
  // The same test the readers use, so an unended last line is kept exactly when read_catalog would
  // return it.
  options.keeps_unended_line = [](std::string_view last) { return catalog_line_entry(last).has_value(); };
  if (auto written = files::append_lines_to_file(catalog, line, options); !written)
    return fail(written.error());

  fs::path cold = type_folder / name;
  // The move comes after the catalog line: a crash between the two leaves the lesson in its hot
  // folder, whereas the other order could leave an archived file that no line names and
  // find_archived_lesson never reaches.
  if (::rename(hot.c_str(), cold.c_str()) != 0) return fail(errno_text(errno));
  // The rename changed the entries of both folders, so both are synced.
  files::sync_folder(type_folder);
  files::sync_folder(*folder);
  return std::pair<fs::path, fs::path>{hot, cold};
}

std::uint64_t cold_archive_stale_lessons(std::string_view role, std::string_view project) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto folder = project_lesson_dir(project, role);
  Result<std::vector<Lesson>> lessons = folder ? load_lesson_folder(*folder) : fail(folder.error());
  // Pruning is best effort: a folder that cannot be loaded counts as nothing archived, and the
  // reason shows only in the debug log.
  if (!lessons) {
    if (config::debug_log_enabled()) {
      log::write(log::Level::debug, fmt::format("Learning stale-prune failed: {}", lessons.error().outermost()));
    }
    return 0;
  }
  std::uint64_t archived = 0;
  for (const auto& lesson : *lessons) {
    if (lesson.user_rule) continue;
    if (lesson.importance > kStaleImportance) continue;  // a NaN is not greater
    // A lesson never used is aged from its creation.
    const std::string& reference = lesson.last_used.empty() ? lesson.created : lesson.last_used;
    auto at = rfc3339::parse_seconds(reference);
    // A time that does not parse keeps the lesson, since its age is unknown.
    if (!at) continue;
    // Exactly 90 days still stays, one second more goes; a time in the future gives a negative age
    // and stays.
    if (now - *at <= kStaleSeconds) continue;
    // A failure costs only this lesson: it is not counted, its file stays in place and the loop
    // goes on.
    if (!archive_lesson(lesson)) continue;
    ++archived;
    if (config::debug_log_enabled()) {
      log::write(log::Level::debug, fmt::format("Decay: cold-archived stale weak entry: {}", lesson.content));
    }
  }
  if (archived != 0) account_retention_counts(0, archived);
  return archived;
}

RetentionTotals retention_totals() {
  std::lock_guard lock(retention_mutex);
  return retention_state;
}

void account_retention_counts(std::uint64_t consolidated, std::uint64_t archived) {
  // Loaded once, so a change of booker between the test and the call cannot matter. Called before
  // the lock is taken, so a booker may itself call retention_totals; it then sees the totals
  // without this booking.
  if (auto booker = retention_booker.load()) booker(consolidated, archived);
  std::lock_guard lock(retention_mutex);
  retention_state.consolidated += consolidated;
  retention_state.archived += archived;
}

// Replaces the booker before it; null turns the hand-over off, while the totals are still kept.
void set_retention_booker(RetentionBooker booker) { retention_booker.store(booker); }

}  // namespace wendro::memory
