// Link-free opening, bounded reads and the plain-name test.
#include "wendro/import/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "wendro/core/utf8.hpp"

namespace wendro::memory_import {

// Opens files and folders through descriptors, one path component at a time, so that a link below
// the base ends the open instead of being followed. open_without_links yields an OpenFile that
// owns its descriptor; the facts, reading, final-path and listing helpers then work from that
// descriptor, so they concern the object that was opened even if its name is reused later.
// Failures while opening become an OpenFailure, whereas the later helpers return plain error text
// or no value. The name tests at the end look at strings alone and touch no file.
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OpenFailure::message() const {
  if (kind == Kind::link) return "Permission denied (os error 13)";
  if (kind == Kind::not_found) return "No such file or directory (os error 2)";
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

namespace {

OpenFailure failure_from_errno(int code) {
  if (code == ENOENT) return {OpenFailure::Kind::not_found, ENOENT};
  // O_NOFOLLOW reports a link as ELOOP. realpath gives the same code for a circular chain of
  // links, so such a base is also classed as a link.
  if (code == ELOOP) return {OpenFailure::Kind::link, EACCES};
  return {OpenFailure::Kind::other, code};
}

// Opens one component below `dir`; a link there is refused.
OpenResult<OpenFile> open_component(int dir, const std::string& name, bool folder) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a named
  // pipe.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
  int fd = ::openat(dir, name.c_str(), flags);
  if (fd >= 0) return OpenFile(fd);
  int code = errno;
  // With O_DIRECTORY a link can fail with ENOTDIR instead of ELOOP, so errno alone cannot tell it
  // from an ordinary file. The second look does not follow the link; the first error was saved
  // because this call may overwrite errno.
  if (code != ENOENT) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return tl::unexpected(OpenFailure{OpenFailure::Kind::link, EACCES});
  }
  return tl::unexpected(failure_from_errno(code));
}

}  // namespace

OpenResult<OpenFile> open_without_links(const fs::path& base, const fs::path& relative, bool folder) {
  char resolved[PATH_MAX];
  if (::realpath(base.c_str(), resolved) == nullptr) return tl::unexpected(failure_from_errno(errno));
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // ".." would climb out of the base and "/" marks an absolute path. "a/./b" becomes the parts a
    // and b, while "a/../b" fails with EINVAL before anything is opened.
    if (name == ".." || name == "/") return tl::unexpected(OpenFailure{OpenFailure::Kind::other, EINVAL});
    parts.push_back(std::move(name));
  }
  // With no parts left the base itself is the target, so the folder demand applies here; otherwise
  // it waits for the last component.
  int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (parts.empty() && folder ? O_DIRECTORY : 0));
  if (fd < 0) return tl::unexpected(failure_from_errno(errno));
  OpenFile current(fd);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // Every component but the last must be a folder: for "a/b/c", a and b are opened as folders,
    // and c only when `folder` is set.
    auto next = open_component(current.fd(), parts[i], !last || folder);
    if (!next) return tl::unexpected(next.error());
    // The assignment closes the parent only after its child is open, so at most two descriptors
    // are held during the walk.
    current = std::move(*next);
  }
  return current;
}

Result<FileFacts> file_facts(const OpenFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail(std::strerror(errno));
  FileFacts facts;
  facts.kind = S_ISREG(st.st_mode)   ? FileKind::regular
               : S_ISDIR(st.st_mode) ? FileKind::folder
               : S_ISLNK(st.st_mode) ? FileKind::link
                                     : FileKind::other;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  return facts;
}

Result<std::string> read_bounded_text(const OpenFile& file, std::uint64_t limit) {
  std::string out;
  char chunk[65536];
  while (out.size() < limit) {
    // Each request is capped by what is left of the limit: with 70000, a full first read of 65536
    // bytes leaves 4464 for the next.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - out.size()));
    ssize_t n = ::read(file.fd(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  // Only the bytes read are checked, so a limit that falls inside a multi-byte character also
  // fails here.
  if (!utf8::valid(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

std::optional<fs::path> final_path(const OpenFile& file) {
  char target[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(file.fd());
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(target, static_cast<std::size_t>(n)));
}

Result<std::vector<FolderEntry>> list_open_folder(OpenFile folder, std::uint64_t max_entries) {
  // closedir closes the descriptor given to fdopendir, and `folder` closes its own, so the listing
  // needs a duplicate.
  int fd = ::dup(folder.fd());
  if (fd < 0) return fail(std::strerror(errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int code = errno;
    ::close(fd);
    return fail(std::strerror(code));
  }
  std::vector<FolderEntry> entries;
  std::uint64_t read = 0;
  while (read < max_entries) {
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) {
        // A read error becomes a nameless unreadable entry and counts towards the maximum, so a
        // folder that keeps failing still ends the loop.
        entries.push_back({"", FileKind::other, true});
        ++read;
        continue;
      }
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    ++read;
    FolderEntry entry{name, FileKind::other, false};
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.unreadable = errno != ENOENT;
      if (!entry.unreadable) continue;  // gone meanwhile
    } else {
      entry.kind = S_ISREG(st.st_mode)   ? FileKind::regular
                   : S_ISDIR(st.st_mode) ? FileKind::folder
                   : S_ISLNK(st.st_mode) ? FileKind::link
                                         : FileKind::other;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

bool has_control_chars(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto d = utf8::decode(text, at);
    at += d.length;
    // Undecodable bytes are skipped, not reported, which is why is_plain_file_name tests the
    // encoding separately.
    if (!d.valid) continue;
    char32_t c = d.scalar;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool is_plain_file_name(std::string_view text) {
  // The size is in bytes: 120 two-byte letters pass, 121 do not.
  if (text.empty() || text.size() > 240) return false;
  if (text == "." || text == "_" || text == "..") return false;
  if (text.back() == '.' || text.back() == ' ') return false;
  if (text.find_first_of("/\\:") != std::string_view::npos) return false;
  if (has_control_chars(text)) return false;
  if (!utf8::valid(text)) return false;
  return true;
}

}  // namespace wendro::memory_import
