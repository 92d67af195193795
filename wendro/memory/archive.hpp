#pragma once
// The archive of a lesson folder: `.archive/<memory_type>/` with the retired
// lesson files and `.archive/catalog.jsonl`, one line per archiving.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::memory {

namespace fs = std::filesystem;

struct ArchiveCatalogEntry {
  std::string memory_type;
  std::string file;
  std::string title;
  std::string preview;
  std::vector<std::string> tags;
  double importance = 0.5;
  std::string created;
  bool operator==(const ArchiveCatalogEntry&) const = default;
};

// One catalog line (object or array form); an error for a line that does not decode.
Result<ArchiveCatalogEntry> deserialize_catalog_entry(std::string_view line);
// The compact JSON line of an entry with its line feed.
std::string serialize_catalog_entry(const ArchiveCatalogEntry& entry);

// The entries of `<folder>/.archive/catalog.jsonl` in file order; lines that do
// not decode are skipped. None when the catalog does not exist; a catalog that
// cannot be read is the error "read learning catalog {path}".
Result<std::optional<std::vector<ArchiveCatalogEntry>>> read_catalog(const fs::path& folder);

// `<folder>/.archive/<memory_type>/<file>`; none when `file` is not a plain
// `.md` file name or `memory_type` not a plain folder name (such a line is
// skipped like an undecodable one).
std::optional<fs::path> lesson_archive_path(const ArchiveCatalogEntry& entry, const fs::path& folder);

// The archived lesson of the folder whose content, trimmed of white space at
// both ends, is the given one trimmed the same way: the catalog's lines are
// followed in file order and the first match wins; its path is the archived
// file. None without a catalog or a match. The catalog is read as retrieval
// reads it (read_catalog): a line that does not decode, not UTF-8 among
// them, is skipped wherever it stands. A catalog that cannot be read ("read
// learning catalog {path}"), or an archived file the store cannot read, is
// the error.
Result<std::optional<Lesson>> find_archived_lesson(const fs::path& folder, std::string_view content);

// Every archived lesson of the folder, each memory-type folder in lesson order.
Result<std::vector<Lesson>> list_archive_files(const fs::path& folder);

// Appends the lesson's catalog line and then moves its file into the archive.
// The pair (hot path, archive path).
Result<std::pair<fs::path, fs::path>> archive_lesson(const Lesson& lesson);

// Archives the weak lessons of a project and role that nobody used for more
// than 90 days. The number archived.
std::uint64_t cold_archive_stale_lessons(std::string_view role, std::string_view project);

// The process's retention totals.
struct RetentionTotals {
  std::uint64_t consolidated = 0;
  std::uint64_t archived = 0;
};
RetentionTotals retention_totals();

// Books consolidated pairs and archived records: adds them to the process's
// totals and hands them to the installed outcome booker.
void account_retention_counts(std::uint64_t consolidated, std::uint64_t archived);
using RetentionBooker = void (*)(std::uint64_t consolidated, std::uint64_t archived);
void set_retention_booker(RetentionBooker booker);

}  // namespace wendro::memory
