#include "wendro/core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "wendro/core/random.hpp"

namespace wendro::files {

std::optional<fs::path> profile_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

using Fd = UniqueFd;

tl::unexpected<Error> file_failure(int code, std::string message) {
  return fail(Error(std::move(message)).with_detail(FileFailure(code, true)));
}
tl::unexpected<Error> file_failure(int code) { return fail(Error(errno_text(code)).with_detail(FileFailure(code))); }

// The folders waiting for their sync, and the thread that syncs them.
struct FolderSyncer {
  std::mutex mutex;
  std::condition_variable wake;
  bool running = false;
  bool stopping = false;
  std::set<fs::path> pending;
  std::thread thread;
  // Held while pending folders are taken and synced, so that
  // sync_pending_folders also waits for a sync already under way.
  std::mutex syncing;
};

FolderSyncer& folder_syncer() {
  static auto* syncer = new FolderSyncer;  // never destroyed: threads may still save at exit
  return *syncer;
}

void sync_taken_folders(FolderSyncer& syncer) {
  std::lock_guard busy(syncer.syncing);
  std::set<fs::path> taken;
  {
    std::lock_guard lock(syncer.mutex);
    taken.swap(syncer.pending);
  }
  for (const auto& folder : taken) sync_folder(folder);
}

// The names of `folder` that `ours` accepts.
std::vector<std::string> list_names(const fs::path& folder, const std::function<bool(std::string_view)>& ours) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (ours(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// The temporary files of write_file_atomic and create_file_exclusive found
// in each folder at the first save into it in this process, not yet tried.
struct AtomicLeftovers {
  std::mutex mutex;
  std::map<fs::path, std::vector<std::string>> found;
};

AtomicLeftovers& atomic_leftovers() {
  static auto* leftovers = new AtomicLeftovers;  // never destroyed: saves may run at exit
  return *leftovers;
}

// Removes the dead temporary files named "<prefix>XXXXXX" in `folder`, those
// of the one file about to be saved: the folder is listed at its first save
// in this process, and each file found is tried at the first save of the
// file it belongs to. Other programs' files there, whatever their names,
// stay.
void remove_stale_atomic_temps(const fs::path& folder, std::string_view prefix) {
  const fs::path where = folder.empty() ? fs::path(".") : folder;
  std::vector<std::string> mine;
  {
    AtomicLeftovers& leftovers = atomic_leftovers();
    std::lock_guard lock(leftovers.mutex);
    auto [at, first] = leftovers.found.try_emplace(where);
    if (first) at->second = list_names(where, is_atomic_write_temp_name);
    auto& names = at->second;
    auto taken = std::stable_partition(names.begin(), names.end(),
                                       [&](const std::string& name) { return !is_temp_name(name, prefix); });
    mine.assign(std::make_move_iterator(taken), std::make_move_iterator(names.end()));
    names.erase(taken, names.end());
  }
  for (const auto& name : mine) remove_unheld_temp(where / name);
}

tl::unexpected<Error> failed_at(AtomicWriteFailure::Step step, Error error) {
  return fail(std::move(error).with_detail(AtomicWriteFailure(step)));
}

Status fill_temp(int fd, std::string_view bytes, mode_t mode) {
  using Step = AtomicWriteFailure::Step;
  if (auto s = write_all(fd, bytes); !s) return failed_at(Step::write, std::move(s.error()));
  if (::fchmod(fd, mode) != 0) return failed_at(Step::write, Error(errno_text(errno)));
  if (::fsync(fd) != 0) return failed_at(Step::sync, Error(errno_text(errno)));
  return {};
}

}  // namespace

Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return file_failure(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool names_nothing(const Error& error) {
  const FileFailure* failure = error.find_detail<FileFailure>();
  return failure && failure->code == ENOENT;
}

namespace {

// The descriptor and the facts of a regular file, opened with `access`
// (O_RDONLY, or O_WRONLY / O_RDWR with O_APPEND, O_CREAT and the like).
// `at` is the folder a relative path is found in (AT_FDCWD: the working folder).
Result<UniqueFd> open_checked(int at, const fs::path& path, int access, mode_t mode, bool follow_links,
                              struct stat& st) {
  // Without O_NONBLOCK, opening a named pipe waits for the other end, for ever.
  // On the regular file that is all this gives back, the flag changes nothing
  // (reads and writes of regular files do not heed it), so it stays set.
  int flags = access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  Fd fd(::openat(at, path.c_str(), flags, mode));
  if (fd.get() < 0) {
    const int error = errno;
    // A named pipe without a reader refuses a writing open with ENXIO.
    if (error == ENXIO && ::fstatat(at, path.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return file_failure(0, "not a regular file");
    return file_failure(error);
  }
  if (::fstat(fd.get(), &st) != 0) return file_failure(errno);
  if (S_ISDIR(st.st_mode)) return file_failure(EISDIR);
  // A pipe may never end and a device such as /dev/zero never does.
  if (!S_ISREG(st.st_mode)) return file_failure(0, "not a regular file");
  return fd;
}

}  // namespace

Result<UniqueFd> open_regular_file(const fs::path& path, bool follow_links) {
  struct stat st{};
  return open_checked(AT_FDCWD, path, O_RDONLY, 0, follow_links, st);
}

Result<UniqueFd> open_regular_file_to_write(const fs::path& path, int flags, mode_t mode, bool follow_links,
                                            struct stat* facts) {
  struct stat st{};
  return open_checked(AT_FDCWD, path, flags, mode, follow_links, facts ? *facts : st);
}

std::string failure_reason(const Error& error) {
  const FileFailure* failure = error.find_detail<FileFailure>();
  if (failure && !failure->own_words) return std::strerror(failure->code);
  return error.to_string();
}

namespace {

// A read refused for its length carries EFBIG with words of its own.
tl::unexpected<Error> too_large(std::size_t max_size) {
  return file_failure(EFBIG, "the file is larger than " + std::to_string(max_size) + " bytes");
}

}  // namespace

bool is_too_large(const Error& error) {
  const FileFailure* failure = error.find_detail<FileFailure>();
  return failure && failure->code == EFBIG && failure->own_words;
}

Result<std::string> read_file(const fs::path& path, const ReadOptions& options) {
  return read_file_at(AT_FDCWD, path, options);
}

namespace {

// Reads the regular file open at `fd`, whose status is `st`, to its end.
Result<std::string> read_to_end(int fd, const struct stat& st, const ReadOptions& options) {
  // Past `most` bytes a read either stops (cut by `limit`) or refuses the file.
  const bool cut = options.limit <= options.max_size;
  const std::size_t most = cut ? options.limit : options.max_size;
  const auto claimed = static_cast<std::uintmax_t>(std::max<off_t>(st.st_size, 0));
  if (!cut && claimed > most) return too_large(most);
  // The length the file claims is taken as room only once it is known to be
  // within the bound, so a file costs its own length once. Past that room
  // bytes are read aside first: the read that finds the end costs nothing,
  // and a file that grows while it is read grows the text as its bytes
  // arrive, up to the bound.
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(claimed, most)));
  char aside[1 << 16];
  for (;;) {
    const std::size_t room = most - out.size();
    // At the bound one byte more tells a file that ends there from a longer one.
    if (room == 0 && cut) break;
    const std::size_t at = out.size();
    const std::size_t spare = std::min(out.capacity() - at, room);
    ssize_t n;
    int error = 0;
    if (spare > 0) {
      const std::size_t want = std::min(spare, sizeof aside);
      out.resize(at + want);
      n = ::read(fd, out.data() + at, want);
      error = errno;
      out.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    } else {
      n = ::read(fd, aside, std::min(std::max<std::size_t>(room, 1), sizeof aside));
      error = errno;
      if (n > 0) out.append(aside, static_cast<std::size_t>(n));
    }
    if (n < 0) {
      if (error == EINTR) continue;
      return file_failure(error);
    }
    if (n == 0) break;
    if (out.size() > most) return too_large(most);
  }
  return out;
}

}  // namespace

Result<std::string> read_file_at(int folder, const fs::path& path, const ReadOptions& options) {
  struct stat st{};
  auto fd = open_checked(folder, path, O_RDONLY, 0, options.follow_links, st);
  if (!fd) return fail(std::move(fd.error()));
  return read_to_end(fd->get(), st, options);
}

Result<std::string> read_open_file(int fd, const ReadOptions& options) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return file_failure(errno);
  if (!S_ISREG(st.st_mode)) return file_failure(0, "not a regular file");
  return read_to_end(fd, st, options);
}

Status check_regular_or_absent(const fs::path& path, bool follow_links) {
  struct stat st{};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT) return {};
    return file_failure(errno);
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return file_failure(EISDIR);
  return file_failure(0, "not a regular file");
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  const fs::path folder = path.parent_path();
  mode_t mode = options.new_file_mode;
  struct stat st{};
  if (options.force_mode) {
    mode = *options.force_mode;
  } else if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  }
  std::string prefix = options.temp_prefix.empty() ? "." + path.filename().string() + ".tmp" : options.temp_prefix;
  remove_stale_atomic_temps(folder, prefix);
  auto temp = make_held_temp(folder, prefix);
  if (!temp) return failed_at(AtomicWriteFailure::Step::create, std::move(temp.error()));
  auto& [fd, temp_path] = *temp;
  auto cleanup = [&] { ::unlink(temp_path.c_str()); };
  if (auto s = fill_temp(fd.get(), bytes, mode); !s) {
    cleanup();
    return s;
  }
  // The descriptor stays open, and the temporary file held, until it has
  // its final name.
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return failed_at(AtomicWriteFailure::Step::rename, Error(errno_text(e)));
  }
  fd.reset();
  sync_folder(folder);
  return {};
}

Status write_file_atomic_at(int folder, const std::string& name, std::string_view bytes, mode_t mode) {
  using Step = AtomicWriteFailure::Step;
  const std::string prefix = "." + name + ".tmp";
  for (int attempt = 0;; ++attempt) {
    // Six letters or digits, as a mkstemp-style template gives.
    const std::string temp = prefix + random::uuid_v4().substr(0, 6);
    Fd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return failed_at(Step::create, Error(errno_text(errno)));
    }
    // Held as make_held_temp holds its files, and still the one named.
    struct stat mine{};
    struct stat named{};
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::fstat(fd.get(), &mine) != 0 || ::fstatat(folder, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        mine.st_dev != named.st_dev || mine.st_ino != named.st_ino)
      continue;
    auto cleanup = [&] { ::unlinkat(folder, temp.c_str(), 0); };
    if (auto s = fill_temp(fd.get(), bytes, mode); !s) {
      cleanup();
      return s;
    }
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
      const int e = errno;
      cleanup();
      return failed_at(Step::rename, Error(errno_text(e)));
    }
    fd.reset();
    ::fsync(folder);
    return {};
  }
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void sync_folder_soon(const fs::path& folder) {
  FolderSyncer& syncer = folder_syncer();
  {
    std::lock_guard lock(syncer.mutex);
    if (syncer.running) {
      if (syncer.pending.insert(folder).second) syncer.wake.notify_one();
      return;
    }
  }
  sync_folder(folder);
}

void sync_pending_folders() { sync_taken_folders(folder_syncer()); }

DeferredFolderSync::DeferredFolderSync(std::chrono::milliseconds period) {
  FolderSyncer& syncer = folder_syncer();
  std::lock_guard lock(syncer.mutex);
  if (syncer.running || syncer.thread.joinable()) return;
  owner_ = true;
  syncer.running = true;
  syncer.stopping = false;
  syncer.thread = std::thread([&syncer, period] {
    std::unique_lock lock(syncer.mutex);
    while (!syncer.stopping) {
      syncer.wake.wait(lock, [&] { return syncer.stopping || !syncer.pending.empty(); });
      // Batch what arrives within one period into one sync per folder.
      syncer.wake.wait_for(lock, period, [&] { return syncer.stopping; });
      lock.unlock();
      sync_taken_folders(syncer);
      lock.lock();
    }
  });
}

DeferredFolderSync::~DeferredFolderSync() { stop(); }

void DeferredFolderSync::stop() {
  if (!owner_) return;
  owner_ = false;
  FolderSyncer& syncer = folder_syncer();
  {
    std::lock_guard lock(syncer.mutex);
    // From here on a save syncs its folder itself.
    syncer.running = false;
    syncer.stopping = true;
  }
  syncer.wake.notify_all();
  syncer.thread.join();
  sync_taken_folders(syncer);
}

Result<bool> create_file_exclusive(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path folder = path.parent_path();
  const std::string prefix = "." + path.filename().string() + ".new";
  remove_stale_atomic_temps(folder, prefix);
  auto temp = make_held_temp(folder, prefix);
  if (!temp) return fail(std::move(temp.error()));
  auto& [fd, temp_path] = *temp;
  auto cleanup = [&] { ::unlink(temp_path.c_str()); };
  if (auto s = fill_temp(fd.get(), bytes, mode); !s) {
    cleanup();
    return fail(std::move(s.error()));
  }
  // link() refuses an existing target, which makes the creation exclusive.
  if (::link(temp_path.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    if (e == EEXIST) return false;
    return fail(errno_text(e));
  }
  cleanup();
  fd.reset();
  sync_folder(folder);
  return true;
}

namespace {

// Where the last line of the first `end` bytes of the file begins: just past
// its last line feed, or 0.
Result<off_t> last_line_start(int fd, off_t end) {
  char buffer[1 << 16];
  off_t at = end;
  while (at > 0) {
    const off_t from = at > static_cast<off_t>(sizeof buffer) ? at - static_cast<off_t>(sizeof buffer) : 0;
    const auto want = static_cast<std::size_t>(at - from);
    const ssize_t n = ::pread(fd, buffer, want, from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (static_cast<std::size_t>(n) != want) return fail("the file changed while it was read");
    for (std::size_t i = want; i > 0; --i)
      if (buffer[i - 1] == '\n') return from + static_cast<off_t>(i);
    at = from;
  }
  return off_t{0};
}

Result<std::string> read_range(int fd, off_t from, off_t to) {
  std::string out(static_cast<std::size_t>(to - from), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, from + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return fail("the file changed while it was read");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

Status append_lines(int fd, std::string_view lines, const std::function<bool(std::string_view)>& keeps_unended_line) {
  if (lines.empty()) return {};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  off_t end = st.st_size;
  bool end_line = false;
  if (end > 0) {
    char last = 0;
    ssize_t n;
    do n = ::pread(fd, &last, 1, end - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno_text(errno));
    if (n == 1 && last != '\n') {
      end_line = true;
      if (keeps_unended_line) {
        auto start = last_line_start(fd, end);
        if (!start) return fail(std::move(start.error()));
        auto line = read_range(fd, *start, end);
        if (!line) return fail(std::move(line.error()));
        if (!keeps_unended_line(*line)) {
          if (::ftruncate(fd, *start) != 0) return fail(errno_text(errno));
          end = *start;
          end_line = false;
        }
      }
    }
  }
  std::string ended;
  if (end_line) {
    ended.reserve(lines.size() + 1);
    ended += '\n';
    ended += lines;
  }
  if (auto written = write_all(fd, end_line ? std::string_view(ended) : lines); !written) {
    // Whatever reached the file is cut off again; should that fail too, the
    // readers meet a torn last line, which they skip.
    (void)::ftruncate(fd, end);
    return written;
  }
  return {};
}

Status append_lines_to_file(const fs::path& path, std::string_view lines, const AppendOptions& options) {
  auto opened = open_regular_file_to_write(path, O_RDWR | O_APPEND | O_CREAT, options.mode, options.follow_links);
  if (!opened) return fail(std::move(opened.error()));
  while (::flock(opened->get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return file_failure(errno);
  }
  if (auto appended = append_lines(opened->get(), lines, options.keeps_unended_line); !appended) return appended;
  if (options.sync && ::fsync(opened->get()) != 0) return file_failure(errno);
  return {};
}

Result<bool> hold_new_temp(int fd, const fs::path& path) {
  // Only a remover holds the lock on a file it did not make, and only for a
  // moment.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return fail(errno_text(errno));
  }
  struct stat mine{};
  struct stat named{};
  if (::fstat(fd, &mine) != 0) return fail(errno_text(errno));
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return fail(errno_text(errno));
  }
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

Result<UniqueFd> create_held_temp(const std::function<fs::path()>& next_name, fs::path& made, int flags, mode_t mode,
                                  int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    made = next_name();
    Fd fd(::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | flags, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return file_failure(errno);
    }
    auto held = hold_new_temp(fd.get(), made);
    if (!held) {
      ::unlink(made.c_str());
      return fail(std::move(held.error()));
    }
    if (*held) return fd;
  }
  return file_failure(EEXIST);
}

Result<std::pair<UniqueFd, fs::path>> make_held_temp(const fs::path& folder, const std::string& prefix) {
  const fs::path where = folder.empty() ? fs::path(".") : folder;
  for (;;) {
    std::string templ = where / (prefix + "XXXXXX");
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(errno_text(errno));
    fs::path path(name.data());
    auto held = hold_new_temp(fd.get(), path);
    if (!held) {
      ::unlink(path.c_str());
      return fail(std::move(held.error()));
    }
    if (*held) return std::pair<Fd, fs::path>{std::move(fd), std::move(path)};
  }
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool is_numbered_temp_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  std::string_view rest = name.substr(0, name.size() - 4);
  for (int part = 0; part < 2; ++part) {
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == rest.size()) return false;
    if (rest.substr(dot + 1).find_first_not_of("0123456789") != std::string_view::npos) return false;
    rest = rest.substr(0, dot);
  }
  return rest.size() > 1;
}

bool is_atomic_write_temp_name(std::string_view name) {
  if (name.size() < 1 + 1 + 4 + 6 || name.front() != '.') return false;
  const std::string_view head = name.substr(0, name.size() - 6);
  if (!head.ends_with(".tmp") && !head.ends_with(".new")) return false;
  return is_temp_name(name, head) && head.size() > 5;
}

// Removes `path` when nobody holds it, it is old enough and it is still the
// file opened.
bool remove_unheld_temp(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Its age is read with the lock held, after the last write of a writer
  // that held it.
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  const auto changed = std::chrono::system_clock::from_time_t(opened.st_mtim.tv_sec);
  if (std::chrono::system_clock::now() - changed < kStaleTempAge) return false;
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    return false;
  return ::unlink(path.c_str()) == 0;
}

std::size_t remove_stale_temps(const fs::path& folder, const std::function<bool(std::string_view)>& ours) {
  std::size_t removed = 0;
  for (const auto& name : list_names(folder, ours)) removed += remove_unheld_temp(folder / name) ? 1 : 0;
  return removed;
}

void remove_stale_temps_once(const fs::path& folder, std::string_view key,
                             const std::function<bool(std::string_view)>& ours) {
  static auto* mutex = new std::mutex;  // never destroyed: saves may run at exit
  static auto* done = new std::set<std::string>;
  {
    std::lock_guard lock(*mutex);
    if (!done->insert(folder.string() + '\0' + std::string(key)).second) return;
  }
  remove_stale_temps(folder, ours);
}

Status copy_file_as_new(const fs::path& from, const fs::path& to, mode_t mode) {
  auto source = open_regular_file(from);
  if (!source) return fail(std::move(source.error()));
  auto target = open_regular_file_to_write(to, O_WRONLY | O_CREAT | O_EXCL, mode, false);
  if (!target) return fail(std::move(target.error()));
  auto removed = [&](Error error) {
    target->reset();
    ::unlink(to.c_str());
    return fail(std::move(error));
  };
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(source->get(), buffer, sizeof buffer);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return removed(Error(errno_text(error)).with_detail(FileFailure(error)));
    }
    if (n == 0) break;
    if (auto written = write_all(target->get(), std::string_view(buffer, static_cast<std::size_t>(n))); !written)
      return removed(std::move(written.error()));
  }
  return {};
}

Status create_dirs(const fs::path& path, mode_t mode) {
  if (path.empty()) return {};
  fs::path current;
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), mode) != 0) {
      int e = errno;
      if (e == EEXIST) {
        struct stat st{};
        if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(errno_text(EEXIST));
      }
      return fail(errno_text(e));
    }
  }
  return {};
}

Result<std::optional<LockFile>> LockFile::acquire(const fs::path& path, Wait wait) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(errno_text(errno));
  int op = LOCK_EX | (wait == Wait::try_once ? LOCK_NB : 0);
  while (::flock(fd.get(), op) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && wait == Wait::try_once) return std::optional<LockFile>{};
    return fail(errno_text(errno));
  }
  return std::optional<LockFile>(LockFile(fd.release(), path));
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace wendro::files
