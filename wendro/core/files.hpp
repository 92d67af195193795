#pragma once
// File helpers shared by every area: whole-file reads, atomic replacement and
// exclusive lock files.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace wendro::files {

namespace fs = std::filesystem;

// The user's profile folder: $HOME when set, else the password database's
// entry for this user; none when neither names one.
std::optional<fs::path> profile_folder();

// Writes every byte to a descriptor, retrying after interruptions.
Status write_all(int fd, std::string_view bytes);

// Reads a whole file as bytes. The error is the system's text for the failure.
Result<std::string> read_file(const fs::path& path);

struct AtomicWriteOptions {
  // Mode for a file that does not exist yet; an existing file keeps its own.
  mode_t new_file_mode = 0600;
  // Force this mode even over an existing file's mode.
  std::optional<mode_t> force_mode;
  // Prefix of the temporary file's name in the target folder: "<prefix>XXXXXX".
  // Empty: ".<file name>.tmp".
  std::string temp_prefix;
};

// Writes `bytes` to a temporary file in the same folder, flushes it to disk,
// and renames it over `path`. Either the old or the new content is there
// afterwards, never a part; the temporary file is removed on failure.
Status write_file_atomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options = {});

// Like write_file_atomic, but only when `path` does not exist yet: the file is
// linked into place, so a concurrent writer or reader never sees half of it.
// Returns false (and writes nothing) when the file already exists.
Result<bool> create_file_exclusive(const fs::path& path, std::string_view bytes, mode_t mode = 0600);

// Flushes a folder's entries (names made, renamed or removed) to disk.
void sync_folder(const fs::path& folder);

// Flushes a folder's entries soon rather than now: while a DeferredFolderSync
// runs, the folder is handed to its thread, which syncs it within about one
// period; otherwise it is synced at once.
void sync_folder_soon(const fs::path& folder);

// Syncs at once every folder handed to sync_folder_soon so far, including
// one the background thread is syncing at this moment.
void sync_pending_folders();

// The process's background folder syncer, running from construction until
// stop() or destruction; stopping syncs what is pending and joins the thread.
// One runs at a time: a second one started while another runs does nothing.
class DeferredFolderSync {
 public:
  explicit DeferredFolderSync(std::chrono::milliseconds period = std::chrono::seconds(1));
  ~DeferredFolderSync();
  DeferredFolderSync(const DeferredFolderSync&) = delete;
  DeferredFolderSync& operator=(const DeferredFolderSync&) = delete;
  void stop();

 private:
  bool owner_ = false;
};

// Creates a folder and its parents with `mode` for every folder it creates.
Status create_dirs(const fs::path& path, mode_t mode = 0700);

// An exclusive lock on a lock file, held until destroyed. Uses flock on a
// freshly opened descriptor, which excludes other processes and other
// descriptors of this process alike.
class LockFile {
 public:
  enum class Wait { block, try_once };

  // Opens (creating with 0600) and locks. With try_once, an already locked
  // file gives std::nullopt rather than an error.
  static Result<std::optional<LockFile>> acquire(const fs::path& path, Wait wait = Wait::block);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  LockFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;
};

}  // namespace wendro::files
