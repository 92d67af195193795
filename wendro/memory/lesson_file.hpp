#pragma once
// One lesson file: a front-matter block written atomically, a tolerant parser,
// and a reader that moves a file it cannot parse into `.invalid` beside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::memory {

namespace fs = std::filesystem;

// The detail of the error for a file of a newer format than this program reads.
struct UnsupportedRecordFormat : ErrorDetail {
  std::uint32_t version = 0;
};

// The exact file text of a lesson, or an error naming a field whose bare value
// could add a line to the file.
Result<std::string> render_lesson_file(const Lesson& lesson);

// Writes the lesson to `path` atomically (a temporary file beside it, flushed,
// renamed over the target, the folder flushed).
Status write_lesson_file(const fs::path& path, const Lesson& lesson);

// A lesson; none when the text is not a lesson file (no front matter, empty
// content); or an error (UnsupportedRecordFormat for a newer format).
Result<std::optional<Lesson>> parse_lesson_file(std::string_view text);

// A lesson; none when the file vanished, is not a lesson file, is of a newer
// format (left in place, a red line printed) or was invalid (moved into
// `.invalid`, a red line printed); or an error. Parsed files are remembered
// by path, size, modification time and inode, so an unchanged file is not
// read twice.
Result<std::optional<Lesson>> read_lesson_file(const fs::path& path);

}  // namespace wendro::memory
