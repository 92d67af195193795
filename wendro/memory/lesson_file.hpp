#pragma once
// One lesson file: a front-matter block written atomically, a tolerant parser,
// and a reader that moves a file it cannot parse into `.invalid` beside it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// read_lesson_file for a file whose status the caller took already (a folder
// reader takes it relative to the folder's descriptor); the lesson comes with
// its `path` set to the path's text.
struct FileStamp {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
};
Result<std::optional<Lesson>> read_lesson_file(const fs::path& path, const FileStamp& stamp);
// The same without a copy: the remembered lesson itself, or null for nothing.
Result<std::shared_ptr<const Lesson>> read_shared_lesson_file(const fs::path& path, const FileStamp& stamp);
// The lessons of several files of one folder, in the given order (files that
// give nothing left out); the first error ends the read.
struct StampedFile {
  std::string name;
  FileStamp stamp;
};
Result<std::vector<std::shared_ptr<const Lesson>>> read_shared_lesson_files(const fs::path& folder,
                                                                            const std::vector<StampedFile>& files);

}  // namespace wendro::memory
