#pragma once
// File helpers shared by every area: whole-file reads, atomic replacement and
// exclusive lock files.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// An open descriptor, closed when destroyed.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  int release();
  void reset();

 private:
  int fd_;
};

// What a failed open or read of a file carries: the system's error number,
// or 0 when the path names something other than a regular file or a folder
// (a named pipe, a device, a socket); `own_words` when the failure's text is
// this program's rather than the system's (a file refused for its length
// carries EFBIG).
struct FileFailure : ErrorDetail {
  explicit FileFailure(int code, bool own_words = false) : code(code), own_words(own_words) {}
  int code;
  bool own_words;
};

// Whether a failure of open_regular_file or read_file means that nothing is
// at the path.
bool names_nothing(const Error& error);

// Opens a regular file for reading, following symbolic links unless
// `follow_links` is false (a link is then the system's "too many levels"
// failure). The open never waits and nothing but a regular file is read: a
// named pipe, a device or a socket in the file's place is refused with "not
// a regular file", a folder with the system's text. Other failures are the
// system's text.
Result<UniqueFd> open_regular_file(const fs::path& path, bool follow_links = true);

// Opens a file that is written where it lies (a log appended to, a file
// kept open) with `flags` (O_WRONLY or O_RDWR, with O_APPEND, O_CREAT as
// wanted; a file made gets `mode`), as open_regular_file opens: the open
// never waits, and a named pipe, a device or a socket in the file's place is
// refused with "not a regular file". `facts`, when given, gets the opened
// file's status.
Result<UniqueFd> open_regular_file_to_write(const fs::path& path, int flags, mode_t mode = 0600,
                                            bool follow_links = true, struct stat* facts = nullptr);

// The system's own words for a failure of the opens above ("Permission
// denied"), or the failure's text when it is not the system's.
std::string failure_reason(const Error& error);

// The most a file that a setting or a variable names, or a file of
// settings, is read with: configuration, .env files, keys, certificates,
// sign-in tokens. Such files hold a few kilobytes.
inline constexpr std::size_t kSettingsFileLimit = std::size_t{1} << 20;

// The most any other file is read whole with unless its reader says less:
// nothing this program keeps whole in memory is legitimately larger, and a
// sparse file of any length costs no more than this before it is refused.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{256} << 20;

struct ReadOptions {
  bool follow_links = true;
  // At most this many bytes are read: a longer file gives its first `limit`.
  std::size_t limit = static_cast<std::size_t>(-1);
  // A file longer than this (and not cut by `limit`) is refused with "the
  // file is larger than {max_size} bytes", before its bytes are read when
  // its length says so.
  std::size_t max_size = kDefaultReadLimit;
};

// Whether a failure of read_file means that the file is longer than its
// reader takes.
bool is_too_large(const Error& error);

// Reads a whole regular file as bytes, opened as open_regular_file opens it.
// The error is the system's text for the failure, "not a regular file", or
// the refusal of a file above `max_size`. Memory grows with what is read,
// never with a length the file claims.
Result<std::string> read_file(const fs::path& path, const ReadOptions& options = {});

// read_file of `path` found from the folder open at `folder` (a relative
// path is looked up there, whatever that folder's own path is now).
Result<std::string> read_file_at(int folder, const fs::path& path, const ReadOptions& options = {});

// read_file of the regular file open at `fd`, from where its offset stands
// (`follow_links` plays no part).
Result<std::string> read_open_file(int fd, const ReadOptions& options = {});

// Whether `path` names a regular file or nothing at all; with
// `follow_links` false a symbolic link counts as a file (whoever opens it
// refuses it). Anything else (a named pipe, a device, a socket, a folder) is
// refused as open_regular_file refuses it, without opening it: for files
// that a library opens by name, where an open of a named pipe would wait.
Status check_regular_or_absent(const fs::path& path, bool follow_links = true);

struct AtomicWriteOptions {
  // Mode for a file that does not exist yet; an existing file keeps its own.
  mode_t new_file_mode = 0600;
  // Force this mode even over an existing file's mode.
  std::optional<mode_t> force_mode;
  // Prefix of the temporary file's name in the target folder: "<prefix>XXXXXX".
  // Empty: ".<file name>.tmp". Leftovers are swept only for a prefix of the
  // form ".<name>.tmp" or ".<name>.new" (is_atomic_write_temp_name).
  std::string temp_prefix;
};

// The step at which write_file_atomic failed, carried by its error: making
// the temporary file, writing it (and giving it its mode), flushing it to
// disk, or renaming it over the target.
struct AtomicWriteFailure : ErrorDetail {
  enum class Step { create, write, sync, rename };
  explicit AtomicWriteFailure(Step step) : step(step) {}
  Step step;
};

// Writes `bytes` to a temporary file in the same folder, flushes it to disk,
// and renames it over `path`. Either the old or the new content is there
// afterwards, never a part; the temporary file is removed on failure. The
// first save of `path` in a process removes the dead temporary files of
// `path` that killed writers left (those of its own prefix, see
// remove_unheld_temp); the temporary files of other names stay. The folder
// is listed once per process, at its first save.
Status write_file_atomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options = {});

// Like write_file_atomic, for the file `name` in the folder open at `folder`
// with `mode` whatever mode a file there had: the temporary file is made,
// and renamed, through the descriptor, so the file lands in that folder
// wherever it has gone meanwhile.
Status write_file_atomic_at(int folder, const std::string& name, std::string_view bytes, mode_t mode = 0600);

// Like write_file_atomic, but only when `path` does not exist yet: the file is
// linked into place, so a concurrent writer or reader never sees half of it.
// Returns false (and writes nothing) when the file already exists. Its
// temporary file is ".<file name>.new" and six letters or digits.
Result<bool> create_file_exclusive(const fs::path& path, std::string_view bytes, mode_t mode = 0600);

// Appends `lines` (whole lines, each ending in a line feed) to the regular
// file open at `fd` with O_APPEND and read access. The caller keeps the
// file's other writers out meanwhile (a lock), since a failed append is cut
// back: whatever the failure (a short write, EFBIG, ENOSPC, EIO), the file is
// truncated to its length before the append and the write's error returned.
// A last line without its line feed is ended with one first, so the new lines
// stand on lines of their own; when `keeps_unended_line` is given and says no
// for that line's bytes, the line is what an append that failed left, and it
// is cut off instead.
Status append_lines(int fd, std::string_view lines,
                    const std::function<bool(std::string_view)>& keeps_unended_line = {});

// Appends `lines` to the file at `path` (created with `mode` when missing),
// holding an exclusive flock on the file itself for the append, so that the
// appends of several processes never run into each other and a failed one
// can be cut back (append_lines, with `keeps_unended_line`). With `sync`,
// the file is flushed to disk afterwards. A failed open is
// open_regular_file_to_write's error.
struct AppendOptions {
  mode_t mode = 0600;
  bool follow_links = true;
  bool sync = false;
  std::function<bool(std::string_view)> keeps_unended_line;
};
Status append_lines_to_file(const fs::path& path, std::string_view lines, const AppendOptions& options = {});

// Temporary files beside a target. Their writer holds an exclusive flock on
// a temporary file from the moment it makes it until it has renamed or
// removed it, so a temporary file whose lock can be taken was left by a
// writer that is gone (a process killed half-way through a save).
//
// Takes that lock on a temporary file just made at `path`, open at `fd`, and
// checks that `path` still names it. False when a remover took the file away
// before the lock was held: the caller closes it and makes another.
Result<bool> hold_new_temp(int fd, const fs::path& path);

// Creates a new temporary file (O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
// plus `flags`, with `mode`) at the path that `next_name` gives, and holds
// it (hold_new_temp) while the descriptor is open; a name that is taken, or
// that a remover took away, is tried again with the next name, at most
// `attempts` times (EEXIST after the last). `made` gets the path. The
// error's detail is the FileFailure of the failed call.
Result<UniqueFd> create_held_temp(const std::function<fs::path()>& next_name, fs::path& made, int flags = 0,
                                  mode_t mode = 0600, int attempts = 1 << 20);

// A new temporary file in `folder` named "<prefix>XXXXXX" (mkostemp), open
// for writing and held (hold_new_temp) while the descriptor is open; a name
// that a remover took away is replaced by another.
Result<std::pair<UniqueFd, fs::path>> make_held_temp(const fs::path& folder, const std::string& prefix);

// Whether `name` is `prefix` followed by six ASCII letters or digits, the
// names that mkstemp-style templates give.
bool is_temp_name(std::string_view name, std::string_view prefix);

// How long a temporary file must have gone unchanged before it is taken for
// dead even though nobody holds it: an earlier release wrote its temporary
// files without holding them, and a save of one of those still running is
// over within seconds.
inline constexpr std::chrono::seconds kStaleTempAge = std::chrono::hours(1);

// Removes the temporary file at `path` unless a writer holds it, it changed
// within the last kStaleTempAge, or it is no regular file; whether it was
// removed.
bool remove_unheld_temp(const fs::path& path);

// Removes the files in `folder` whose names `ours` accepts and that are dead
// (remove_unheld_temp); a file that someone holds, or that is young, is left
// alone. Gives how many were removed; a folder that cannot be read removes
// nothing. `ours` should accept only the temporary names of the files this
// program writes in that folder: other programs may keep files of their own
// there.
std::size_t remove_stale_temps(const fs::path& folder, const std::function<bool(std::string_view)>& ours);

// Runs remove_stale_temps once per process for each `key` (a folder and the
// kind of temporary file): a later call with the same key does nothing.
void remove_stale_temps_once(const fs::path& folder, std::string_view key,
                             const std::function<bool(std::string_view)>& ours);

// Whether `name` is ".<name>.<digits>.<digits>.tmp": temporary files named
// by a process id and a counter or a clock reading.
bool is_numbered_temp_name(std::string_view name);

// Whether `name` is a temporary file of write_file_atomic (".<name>.tmp" and
// six letters or digits) or of create_file_exclusive (".<name>.new" and six).
bool is_atomic_write_temp_name(std::string_view name);

// Copies the bytes of the regular file `from` into a new file `to`, made
// with `mode` whatever the source's mode is; a file already at `to` is an
// error (EEXIST), and a failed copy removes what it made.
Status copy_file_as_new(const fs::path& from, const fs::path& to, mode_t mode = 0600);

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
