#include "wendro/session/record_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::session {

namespace {

Error system_error(std::string message, int error_number) {
  return Error(std::move(message)).caused_by(errno_text(error_number));
}

// What a failed save could not write (a folder or a file) and the system's
// reason, so that a failure repeated by every event is said once.
struct SaveFailure : ErrorDetail {
  SaveFailure(fs::path s, std::string r) : subject(std::move(s)), reason(std::move(r)) {}
  fs::path subject;
  std::string reason;
};

// The causes of failed saves said so far, until a save below their subject
// succeeds.
struct ReportedFailures {
  std::mutex mutex;
  std::map<std::string, fs::path> causes;  // subject and reason -> subject
  std::atomic<bool> any{false};
};

ReportedFailures& reported_failures() {
  static auto* failures = new ReportedFailures();
  return *failures;
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// A save to `path` worked: the causes said for it, or for a folder it is
// in, may be said again when they come back.
void forget_failures_for(const fs::path& path) {
  ReportedFailures& failures = reported_failures();
  if (!failures.any.load(std::memory_order_acquire)) return;
  std::lock_guard lock(failures.mutex);
  std::erase_if(failures.causes, [&](const auto& entry) { return is_within(path, entry.second); });
  failures.any.store(!failures.causes.empty(), std::memory_order_release);
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `base` + suffix + the time, with "-N" after it when that name is taken.
fs::path free_name(const fs::path& base, std::string_view suffix) {
  fs::path name = base;
  name += std::string(suffix) + std::to_string(unix_seconds());
  const fs::path first = name;
  struct stat st{};
  for (int n = 1; ::lstat(name.c_str(), &st) == 0; ++n) {
    name = first;
    name += "-" + std::to_string(n);
  }
  return name;
}

constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string random_suffix() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, ' ');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Decodes one UTF-8 sequence at `i`; an invalid byte decodes as itself.
char32_t decode_at(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (length <= 1 || i + length > text.size()) {
    ++i;
    return b;
  }
  char32_t c = b & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) {
      ++i;
      return b;
    }
    c = (c << 6) | (next & 0x3f);
  }
  i += length;
  return c;
}

Result<std::optional<std::string>> read_record_bytes(const fs::path& path) {
  auto bytes = files::read_file(path, {.max_size = kMaxRecordFileBytes});
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // No record can be there when the sessions folder is not a folder: the
  // session starts anew, and its save says what failed.
  const auto* failure = bytes.error().find_detail<files::FileFailure>();
  if (files::names_nothing(bytes.error()) || (failure && failure->code == ENOTDIR)) {
    return std::optional<std::string>{};
  }
  Error error = Error("Failed to read " + path.string()).caused_by(bytes.error());
  // Too long to be a record this program wrote: as unusable as one that
  // does not parse, and set aside the same way.
  if (files::is_too_large(bytes.error())) {
    std::string reason = error.to_string();
    return fail(std::move(error).with_detail(UnreadableRecord{path, std::move(reason)}));
  }
  return fail(std::move(error));
}

// Moves the record's members that live elsewhere while the session runs
// into the record for the length of one call.
template <typename F>
auto with_lent_members(LiveSession& session, F&& use) {
  std::optional<record::SessionExposure> exposure;
  if (session.evolution) {
    std::shared_lock lock(session.evolution->mutex);
    exposure = session.evolution->rule_exposure;
  }
  session.data.rule_exposure = exposure.value_or(record::SessionExposure{});
  session.data.pending_usage = session.pending ? session.pending->usage() : std::vector<record::Usage>{};
  auto result = use(static_cast<const record::RecordFile&>(session.data));
  session.data.rule_exposure = record::SessionExposure{};
  session.data.pending_usage.clear();
  return result;
}

}  // namespace

Result<fs::path> sessions_dir() {
  auto data = config::data_dir();
  if (!data) {
    Error error = std::move(data.error());
    auto path = config::data_dir_path();
    if (!path) return fail(std::move(error));
    std::string reason = error.root();
    return fail(std::move(error).with_detail(SaveFailure{*path, std::move(reason)}));
  }
  fs::path folder = *data / "sessions";
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) return folder;
  if (auto made = files::create_dirs(folder, 0700); !made) {
    std::string reason = made.error().to_string();
    return fail(std::move(made.error())
                    .context("Failed to create the sessions folder " + folder.string())
                    .with_detail(SaveFailure{folder, std::move(reason)}));
  }
  return folder;
}

std::string quote_session_id(std::string_view id) { return utf8::debug_quoted(id); }

Status check_session_id(std::string_view id) {
  auto refuse = [&](std::string_view reason) {
    return fail("invalid session id " + quote_session_id(id) + ": " + std::string(reason));
  };
  if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return refuse("it must not be empty or contain '/', '\\' or '..'");
  }
  for (std::size_t i = 0; i < id.size();) {
    if (is_control(decode_at(id, i))) return refuse("it must not contain control characters");
  }
  if (id.size() > kMaxSessionIdBytes) {
    return refuse("it must not be longer than " + std::to_string(kMaxSessionIdBytes) + " bytes");
  }
  return {};
}

Result<fs::path> session_record_path(std::string_view id) {
  auto folder = sessions_dir();
  if (!folder) return folder;
  return *folder / (std::string(id) + ".json");
}

Result<std::optional<LiveSession>> load_session_record(const std::string& id, const std::string& model) {
  if (auto ok = check_session_id(id); !ok) return fail(std::move(ok.error()));
  auto path = session_record_path(id);
  if (!path) return fail(std::move(path.error()));
  auto evolution = session_evolution_state(id, false);
  auto bytes = read_record_bytes(*path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return std::optional<LiveSession>{};
  auto record = record::read_record_file(**bytes);
  if (!record) {
    std::string reason = record.error().to_string();
    return fail(Error("Failed to parse " + path->string() + ": " + reason)
                    .with_detail(UnreadableRecord{*path, std::move(reason)}));
  }

  LiveSession session = attach_session_state(id, model, std::move(evolution));
  const bool gate_deferred = record->turn.gate_deferred;
  session.data = std::move(*record);
  session.role_name = session.data.info.role;
  if (gate_deferred) session.data.open_user_request = true;
  {
    std::unique_lock lock(session.evolution->mutex);
    if (!session.evolution->rule_exposure) session.evolution->rule_exposure = std::move(session.data.rule_exposure);
  }
  session.data.rule_exposure = record::SessionExposure{};
  if (!session.data.pending_usage.empty()) {
    AnswerParts parts;
    parts.usage = std::move(session.data.pending_usage);
    add_pending_answer(*session.pending, std::move(parts));
    session.data.pending_usage.clear();
  }
  session.setup_pending = true;
  return std::optional<LiveSession>(std::move(session));
}

record::RecordFile build_record_file(const LiveSession& session) {
  record::RecordFile out = session.data;
  if (session.evolution) {
    std::shared_lock lock(session.evolution->mutex);
    if (session.evolution->rule_exposure) out.rule_exposure = *session.evolution->rule_exposure;
  }
  if (session.pending) out.pending_usage = session.pending->usage();
  return out;
}

namespace {

// Serialises the session's record into `bytes`.
Status serialize_session(LiveSession& session, std::string& bytes) {
  if (auto ok = check_session_id(session.id); !ok) return ok;
  auto written = with_lent_members(session, [&](const record::RecordFile& record) {
    return record::serialize_record_file(record, bytes);
  });
  if (!written) return fail(Error("Failed to serialize the session record").caused_by(written.error()));
  return {};
}

LiveSession::SavedRecord saved_record(std::size_t digest, const struct stat& st) {
  return LiveSession::SavedRecord{digest, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                  static_cast<std::int64_t>(st.st_size),
                                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Status write_session_file_noting(const fs::path& path, std::string_view bytes, struct stat* written);

// Writes the serialised record and notes what was written in the session.
Status write_noted(LiveSession& session, const fs::path& path, std::string_view bytes, std::size_t digest) {
  struct stat st {};
  session.saved.reset();
  if (auto r = write_session_file_noting(path, bytes, &st); !r) return r;
  session.saved = saved_record(digest, st);
  return {};
}

std::size_t digest_of(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// Whether the file at `path` is still the one that a save noted as `saved`
// and holds exactly `bytes`: its bytes are read back and compared (a read,
// no sync), since a file rewritten in place keeps its identity and may get
// its size and time back.
bool file_holds(const fs::path& path, const LiveSession::SavedRecord& saved, std::string_view bytes) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || saved_record(saved.digest, st) != saved) return false;
  char buffer[1 << 16];
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::memcmp(buffer, bytes.data() + done, static_cast<std::size_t>(n)) != 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Serialises and writes the record, noting what was written; with
// `unless_saved`, writes nothing when the file is still the one the last
// save left and that save wrote this very state. Whether it wrote.
Result<bool> save_record(LiveSession& session, bool unless_saved) {
  std::string bytes;
  if (auto r = serialize_session(session, bytes); !r) return fail(std::move(r.error()));
  auto path = session_record_path(session.id);
  if (!path) return fail(std::move(path.error()));
  const std::size_t digest = digest_of(bytes);
  if (unless_saved && session.saved && session.saved->digest == digest &&
      session.saved->size == static_cast<std::int64_t>(bytes.size())) {
    // The file must still be the one that save left (another process may
    // have saved the session since, or someone removed the file), and it
    // must still hold these bytes: a file rewritten in place keeps its
    // identity, and its size and time may be put back.
    if (file_holds(*path, *session.saved, bytes)) return false;
  }
  if (auto r = write_noted(session, *path, bytes, digest); !r) return fail(std::move(r.error()));
  return true;
}

}  // namespace

Status save_session_record(LiveSession& session) {
  if (auto r = save_record(session, false); !r) return fail(std::move(r.error()));
  return {};
}

Result<bool> save_session_record_unless_saved(LiveSession& session) { return save_record(session, true); }

Status write_session_file(const fs::path& path, std::string_view bytes) {
  return write_session_file_noting(path, bytes, nullptr);
}

namespace {

Status write_session_file_noting(const fs::path& path, std::string_view bytes, struct stat* written) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail("The session file has no directory");
  fs::path temp;
  // Held until the descriptor closes after the rename, so that the sweep of
  // another process leaves it alone (see files::hold_new_temp).
  auto fd = files::create_held_temp([&] { return folder / (std::string(kTempPrefix) + random_suffix()); }, temp);
  if (!fd) {
    std::string reason = fd.error().to_string();
    return fail(Error("Failed to create a temporary session file in " + folder.string())
                    .caused_by(fd.error())
                    .with_detail(SaveFailure{folder, std::move(reason)}));
  }
  // A failed write is the folder's (its file system is full, say); a failed
  // rename is the record file's (a folder in its place, say).
  auto failed = [&](std::string message, Error cause, const fs::path& subject, std::string reason) {
    ::unlink(temp.c_str());
    return fail(Error(std::move(message)).caused_by(cause).with_detail(SaveFailure{subject, std::move(reason)}));
  };
  auto write_failed = [&](std::string reason) {
    return failed("Failed to write the session file", Error(reason + " (path: " + temp.string() + ")"), folder,
                  reason);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return write_failed(errno_text(errno));
    if (n == 0) return write_failed("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the name points at it, or a power
  // loss could leave an empty record under the final name.
  if (::fdatasync(fd->get()) != 0) return write_failed(errno_text(errno));
  // What the file is once renamed (a rename keeps its identity, size and
  // modification time).
  if (written && ::fstat(fd->get(), written) != 0) *written = {};
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = errno_text(errno);
    return failed("Failed to move the session file to " + path.string(), Error(reason), path, reason);
  }
  forget_failures_for(path);
  // The rename reaches the disk with the folder's next sync: at once, or
  // within a second while serving (a power loss keeps the old record or the
  // new one, never a torn one).
  files::sync_folder_soon(folder);
  return {};
}

}  // namespace

void report_save_failure(const std::string& id, const Error& error) {
  std::string line = "could not save session " + id + ": " + error.to_string();
  if (const auto* failure = error.find_detail<SaveFailure>()) {
    ReportedFailures& failures = reported_failures();
    std::lock_guard lock(failures.mutex);
    if (!failures.causes.emplace(failure->subject.string() + '\n' + failure->reason, failure->subject).second) return;
    failures.any.store(true, std::memory_order_release);
    line += " (further saves that fail this way are not reported until a save there succeeds)";
  }
  log::failure(line);
}

Result<fs::path> save_session_record_aside(LiveSession& session) {
  std::string bytes;
  if (auto r = serialize_session(session, bytes); !r) return fail(std::move(r.error()));
  auto data = config::data_dir_path();
  if (!data) return fail(std::move(data.error()));
  const std::string name = session.id + ".json";
  // Each place tried, with why it took no file.
  std::string failures;
  for (const fs::path& folder : {*data / "sessions", *data}) {
    const fs::path aside = free_name(folder / name, ".unsaved-");
    auto written = write_session_file(aside, bytes);
    if (written) return aside;
    if (!failures.empty()) failures += "; ";
    failures += written.error().to_string();
  }
  return fail(Error(std::move(failures)));
}

bool is_save_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 6 || !name.starts_with(kTempPrefix)) return false;
  return name.substr(kTempPrefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

void delete_session_record(const std::string& id) {
  auto report = [&](const Error& error) { log::failure("could not delete session " + id + ": " + error.to_string()); };
  if (auto ok = check_session_id(id); !ok) return report(ok.error());
  auto path = session_record_path(id);
  if (!path) return report(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    report(system_error("Failed to delete " + path->string(), errno));
  }
}

namespace {

// Renames an unreadable record file to "<path>.unreadable-<unix time>" (an
// earlier one of that name is kept too): the path it was kept as, nothing
// when the file has gone meanwhile, or the system's reason.
Result<std::optional<fs::path>> keep_unreadable_record(const fs::path& path) {
  for (;;) {
    const fs::path aside = free_name(path, ".unreadable-");
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      files::sync_folder_soon(path.parent_path());
      return std::optional<fs::path>(aside);
    }
    if (errno == EEXIST) continue;  // taken since it was looked for
    if (errno == ENOENT) return std::optional<fs::path>{};
    if (errno != EINVAL && errno != ENOSYS) return fail(errno_text(errno));
    // A file system without RENAME_NOREPLACE: a link refuses a taken name.
    if (::link(path.c_str(), aside.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return fail(errno == ENOENT ? std::string("the record file has gone") : errno_text(errno));
    }
    ::unlink(path.c_str());
    files::sync_folder_soon(path.parent_path());
    return std::optional<fs::path>(aside);
  }
}

// Whether the record file is still the one a live session's last save wrote
// (compared by identity, size and time, not read).
bool is_own_saved_file(const SessionHandle& live, const struct stat& st) {
  if (!live) return false;
  SessionGuard guard(live, std::try_to_lock);
  if (!guard.owns() || !guard.state().saved) return false;
  const LiveSession::SavedRecord& saved = *guard.state().saved;
  return saved_record(saved.digest, st) == saved;
}

// A session that begins anew writes its first record over the old file: an
// old file that cannot be read goes aside first, as at any other start.
void keep_unreadable_before_fresh_start(const SessionHandle& live, const std::string& id) {
  auto path = session_record_path(id);
  if (!path) return;  // the save says why
  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || is_own_saved_file(live, st)) return;
  auto bytes = read_record_bytes(*path);
  std::optional<Error> unreadable;
  if (!bytes) {
    if (bytes.error().find_detail<UnreadableRecord>()) unreadable = std::move(bytes.error());
  } else if (*bytes) {
    if (auto record = record::read_record_file(**bytes); !record) {
      unreadable = Error("Failed to parse " + path->string() + ": " + record.error().to_string());
    }
  }
  if (!unreadable) return;
  auto kept = keep_unreadable_record(*path);
  if (!kept) {
    log::failure("could not keep the unreadable record of session " + id + " (" + unreadable->to_string() +
                 "): " + kept.error().to_string());
  } else if (*kept) {
    log::failure("session " + id + " begins anew; its unreadable record was kept as " + (*kept)->string() + ": " +
                 unreadable->to_string());
  }
}

}  // namespace

Result<SessionHandle> open_live_session(SessionTable& table, const std::string& id, const std::string& model,
                                        const OpenRequest& request) {
  if (!request.begins_anew) {
    if (auto live = table.get_live_session(id)) return live;
  }
  std::optional<Error> unreadable;
  if (!request.begins_anew) {
    auto loaded = load_session_record(id, model);
    if (loaded && *loaded) return table.insert_live_session(std::move(**loaded), false);
    if (!loaded) {
      if (!loaded.error().find_detail<UnreadableRecord>()) return fail(std::move(loaded.error()));
      unreadable = std::move(loaded.error());
    }
  } else {
    keep_unreadable_before_fresh_start(table.get_live_session(id), id);
  }
  if (!request.may_create) return SessionHandle{};

  LiveSession fresh = attach_session_state(id, model, session_evolution_state(id, true));
  fresh.history_wanted = request.wants_history;
  if (unreadable) {
    const std::string error = unreadable->to_string();
    log::failure("session " + id + " gets a new record: " + error);
    std::string notice = record::unreadable_record_notice(error);
    // Keep the unreadable record: the next save would otherwise replace it.
    if (auto path = session_record_path(id); path) {
      auto kept = keep_unreadable_record(*path);
      if (kept && *kept) {
        // The error text ends the notice's first sentence.
        if (!notice.ends_with('.') && !notice.ends_with("\xE2\x80\xA6")) notice += '.';
        notice += " The unreadable record was kept as " + (*kept)->string() + ".";
      } else if (!kept) {
        log::failure("could not keep the unreadable record of session " + id + ": " + kept.error().to_string());
      }
    }
    fresh.pending->push_notice(std::move(notice));
  }
  return table.insert_live_session(std::move(fresh), request.begins_anew);
}

const record::Message* open_request_message(const LiveSession& session) {
  const auto& data = session.data;
  if (!data.kept_prompt || data.resolutions.empty() || !data.resolutions.back().joining) return nullptr;
  if (*data.kept_prompt >= data.messages.size()) return nullptr;
  return &data.messages[*data.kept_prompt];
}

}  // namespace wendro::session
