/*
 * Picks the private per-user folder and hands out the owner lock beside an endpoint file.
 * ensure_temp_dir takes a path from the environment, creates it and lets check_private_folder
 * judge the result. Both lock functions go through lock_beside and differ in how they wait.
 */
#include "wendro/core/runtime_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace wendro::runtime {

namespace {

Status check_private_folder(const fs::path& folder) {
  struct stat st{};
  // lstat looks at the entry itself; stat would follow a link and report the type and owner of its
  // target.
  if (::lstat(folder.c_str(), &st) != 0) return fail(Error(errno_text(errno)).context("inspect " + folder.string()));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return fail(folder.string() + " belongs to another user");
  // One group or other permission bit is enough to refuse: 0750 & 077 is 050, while 0700 & 077 is
  // 0.
  if ((st.st_mode & 077) != 0) return fail(folder.string() + " can be read by other users");
  return {};
}

Result<std::optional<files::LockFile>> lock_beside(const fs::path& endpoint_path, files::LockFile::Wait wait) {
  const fs::path lock_path = replace_extension(endpoint_path, "lock");
  // Opened once on its own first, so that a failure to create the file is
  // told apart from a failure to lock it.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error("failed to open " + lock_path.string()).caused_by(errno_text(errno)));
  ::close(fd);
  auto lock = files::LockFile::acquire(lock_path, wait);
  if (!lock) return fail(Error("failed to lock " + lock_path.string()).caused_by(lock.error()));
  return std::move(*lock);
}

}  // namespace

Result<fs::path> ensure_temp_dir() {
  fs::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is passed over, so the folder does not depend on the working
  // directory.
  if (runtime && runtime[0] == '/') {
    folder = fs::path(runtime) / "wendro";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp && tmp[0] == '/' ? tmp : "/tmp";
    folder = base / fmt::format("wendro-{}", ::getuid());
  }
  // An entry that already exists is let through because the check below decides about it. mkdir
  // makes only the last component, so a missing parent is an error.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error(errno_text(errno)).context("create " + folder.string()));
  if (auto r = check_private_folder(folder); !r) return fail(std::move(r.error()));
  return folder;
}

fs::path replace_extension(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  std::string stem = name;
  const auto dot = name.rfind('.');
  // model.sock becomes model.lock and a.tar.gz becomes a.tar.lock, but .model becomes .model.lock.
  if (dot != std::string::npos && dot != 0 && name != "..") stem = name.substr(0, dot);
  return path.parent_path() / (stem + "." + std::string(extension));
}

Result<files::LockFile> acquire_owner_lock(const fs::path& endpoint_path) {
  auto lock = lock_beside(endpoint_path, files::LockFile::Wait::block);
  if (!lock) return fail(std::move(lock.error()));
  return std::move(**lock);
}

Result<std::optional<files::LockFile>> try_owner_lock(const fs::path& endpoint_path) {
  return lock_beside(endpoint_path, files::LockFile::Wait::try_once);
}

}  // namespace wendro::runtime
