#pragma once
// Link-free access to files other programs own: a base folder is resolved
// once, every component below it is opened without following a link; reads
// stay within a byte budget; names taken from those files must be plain.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"

namespace wendro::memory_import {

namespace fs = std::filesystem;

// An open descriptor, closed when dropped.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Why an open failed: missing (callers treat it as absent), a link on the way
// ("permission denied"), or another system error.
struct OpenFailure {
  enum class Kind { not_found, link, other } kind = Kind::other;
  int code = 0;
  std::string message() const;
};

template <typename T>
using OpenResult = tl::expected<T, OpenFailure>;

// Opens `base / relative` for reading: the base is resolved with realpath
// (links among its own ancestors are allowed), then each component of
// `relative` is opened with O_NOFOLLOW; a link there is refused as
// "permission denied". With `folder` the last component must be a folder.
OpenResult<OpenFile> open_without_links(const fs::path& base, const fs::path& relative, bool folder = false);

// What the opened descriptor is.
enum class FileKind { regular, folder, link, other };
struct FileFacts {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
};
Result<FileFacts> file_facts(const OpenFile& file);

// Reads at most `limit` bytes; fails when reading fails or the bytes are not
// UTF-8. The caller passes its budget plus one.
Result<std::string> read_bounded_text(const OpenFile& file, std::uint64_t limit);

// The file's final path as the system resolves it; none when that fails.
std::optional<fs::path> final_path(const OpenFile& file);

// One entry of a folder listing, in the order the system returns them.
struct FolderEntry {
  std::string name;
  FileKind kind = FileKind::other;
  bool unreadable = false;
};
// Lists an open folder, stopping after `max_entries` entries (every entry
// read counts, `.` and `..` excepted).
Result<std::vector<FolderEntry>> list_open_folder(OpenFile folder, std::uint64_t max_entries);

// The plain-name test (also the project-name test).
bool is_plain_file_name(std::string_view text);
// U+0000 to U+001F, U+007F to U+009F.
bool has_control_chars(std::string_view text);

}  // namespace wendro::memory_import
