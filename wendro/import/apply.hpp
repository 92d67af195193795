#pragma once
// Where an imported record goes, how a stored record is read and compared,
// the check of `session://` evidence, and the apply of an approved draft.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/import/catalog.hpp"
#include "wendro/import/records.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::memory_import {

// The destination folder of a draft, relative to the canonical data folder.
Result<fs::path> import_destination_dir(const Draft& draft);
// The destination file of a draft, relative to the canonical data folder.
Result<fs::path> import_record_path(const Draft& draft);

// The record stored at `relative` below the data folder `base`; none when
// there is no file (or, without `strict`, when it is not a record file).
Result<std::optional<memory::Lesson>> read_stored_record(const fs::path& base, const fs::path& relative, bool strict);
std::optional<std::string> fingerprint_stored_record(const std::optional<memory::Lesson>& record);

struct DestinationRecord {
  fs::path relative;
  memory::Lesson lesson;
};
Result<std::vector<DestinationRecord>> list_destination_records(const fs::path& base, const fs::path& relative);
bool content_already_stored(const std::vector<DestinationRecord>& records, const fs::path& target,
                            const std::string& content);

bool verify_lesson_evidence(const memory::Lesson& lesson);

// "saved" or "already present", or the error the receipt keeps.
Result<std::string> apply_import_draft(const Draft& draft, const std::vector<SourcePassage>& entries);

}  // namespace wendro::memory_import
