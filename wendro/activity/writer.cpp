#include "wendro/activity/writer.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <variant>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "wendro/accounting/activity_log.hpp"
#include "wendro/activity/import.hpp"
#include "wendro/activity/rows.hpp"
#include "wendro/activity/store.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/random.hpp"
#include "wendro/core/stop_signals.hpp"

namespace wendro::activity {

namespace fs = std::filesystem;

namespace {

// The process-wide writer state: no connection yet, an open one, or a log
// path whose store could not be opened.
struct Unopened {};
struct Open {
  fs::path log;
  Connection connection;
  // A write failed on the disk and the write-ahead log is still to be emptied.
  bool wal_to_empty = false;
};
struct Failed {
  fs::path log;
};

struct WriterState {
  std::mutex mutex;
  std::variant<Unopened, Open, Failed> state;
  // What the hook threads may know without the lock: the state for the log
  // of the process's record queue (set once that log is known).
  enum class Seen : int { unsettled, open, failed };
  std::atomic<Seen> queue_store{Seen::unsettled};
  std::optional<fs::path> queue_log;
};

WriterState& writer_state() {
  static auto* state = new WriterState();  // lives to the very end of the process
  return *state;
}

std::string chain_text(const Error& error) { return error.to_string(); }

// The append failures said so far, by the file that took no line, each
// until an append to that file succeeds: a failure that every record meets
// is said once.
struct SaidAppendFailures {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> reasons;  // file -> reasons said
  std::atomic<bool> any{false};
};

SaidAppendFailures& said_append_failures() {
  static auto* said = new SaidAppendFailures();  // lives to the very end of the process
  return *said;
}

void report_append_failure(const fs::path& file, const std::string& reason) {
  auto& said = said_append_failures();
  {
    std::lock_guard lock(said.mutex);
    if (!said.reasons[file.native()].insert(reason).second) return;
    said.any.store(true, std::memory_order_release);
  }
  log::failure(fmt::format("Unable to append to {}: {} (further appends that fail this way are not reported until an "
                           "append there succeeds)",
                           file.string(), reason));
}

// An append to `file` went in: its failures may be said again.
void append_went_in(const fs::path& file) {
  auto& said = said_append_failures();
  if (!said.any.load(std::memory_order_acquire)) return;
  std::lock_guard lock(said.mutex);
  said.reasons.erase(file.native());
  said.any.store(!said.reasons.empty(), std::memory_order_release);
}

// Puts a state in place (the caller holds the lock).
void set_state(WriterState& w, const fs::path& log, std::variant<Unopened, Open, Failed> state) {
  using Seen = WriterState::Seen;
  const Seen seen = std::holds_alternative<Open>(state)     ? Seen::open
                    : std::holds_alternative<Failed>(state) ? Seen::failed
                                                            : Seen::unsettled;
  // The process's writer thread checkpoints its store, so that no hook
  // thread writing a record pays for one.
  if (auto* open = std::get_if<Open>(&state); open && w.queue_log && *w.queue_log == log)
    open->connection.defer_checkpoints();
  w.state = std::move(state);
  if (w.queue_log) w.queue_store = *w.queue_log == log ? seen : Seen::unsettled;
}

// The store prepared for the writer: with the tables a store made by an
// earlier release lacks.
Result<Connection> prepare_for_writing(const fs::path& log, std::uint16_t days) {
  auto prepared = prepare_activity_store(log, Pruning{utc_today(), days});
  if (!prepared) return prepared;
  if (auto r = add_missing_tables(*prepared); !r) return fail(r.error());
  return prepared;
}

// Moves the state after a preparation of the store for `log`.
void settle(WriterState& w, const fs::path& log, Result<Connection> prepared) {
  if (prepared) {
    set_state(w, log, Open{log, std::move(*prepared)});
  } else if (is_busy(prepared.error())) {
    log::failure(fmt::format("The activity store is busy, will retry: {}", chain_text(prepared.error())));
    set_state(w, log, Unopened{});
  } else {
    log::failure(fmt::format("Unable to open the activity store: {}", chain_text(prepared.error())));
    set_state(w, log, Failed{log});
  }
}

bool settled_for(const WriterState& w, const fs::path& log) {
  if (const auto* open = std::get_if<Open>(&w.state)) return open->log == log;
  if (const auto* failed = std::get_if<Failed>(&w.state)) return failed->log == log;
  return false;
}

// The rows of one record, inside the batch's transaction.
Status index_record(Connection& conn, const Record& record, std::uint16_t days,
                    std::chrono::year_month_day today) {
  auto day = rfc3339_day(record_at(record));
  if (!day) return fail(fmt::format("unreadable record time `{}`", record_at(record)));
  auto id = write_record_rows(conn, record, *day);
  if (!id) return fail(id.error());
  // A record older than the retention keeps its aggregates, not its row.
  int year = 0;
  unsigned month = 0, dom = 0;
  std::sscanf(day->c_str(), "%d-%u-%u", &year, &month, &dom);
  std::chrono::year_month_day record_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(dom)};
  auto age = (std::chrono::sys_days(today) - std::chrono::sys_days(record_day)).count();
  if (age >= days) {
    auto drop = conn.cached("DELETE FROM timeline WHERE id=? AND permanent=0");
    if (!drop) return fail(drop.error());
    if (auto r = run(**drop, *id); !r) return r;
  }
  return {};
}

// How far a journal of handed-over records is indexed (below): its key in
// the store's metadata and the number of its lines done.
struct JournalProgress {
  std::string key;
  std::uint64_t lines = 0;
};

Status set_journal_count(Connection& conn, const std::string& key, std::uint64_t lines) {
  auto mark = conn.cached("INSERT INTO metadata VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!mark) return fail(mark.error());
  return run(**mark, key, std::to_string(lines));
}

void report_index_failure(const Error& error) {
  log::failure(fmt::format("Unable to index the activity record: {}", chain_text(error)));
}

// Indexes the records in one transaction with a savepoint per record: a
// record that fails rolls back alone, reported here. The journal's progress
// is stored in the same transaction. A failure of the batch itself is
// returned unreported and keeps none of it; so is a busy store met by one
// record, so that the whole batch can be tried again rather than committed
// without that record. `disk_failed`, when given, tells whether a write
// failed on the disk.
Status index_records(Connection& conn, std::span<const Record> records, std::uint16_t days,
                     const std::optional<JournalProgress>& progress = std::nullopt, bool* disk_failed = nullptr) {
  auto failed = [&](Error error) -> Status {
    if (disk_failed && is_disk_failure(error)) *disk_failed = true;
    return fail(std::move(error));
  };
  auto today = utc_today();
  auto tx = Transaction::begin(conn, false);
  if (!tx) return failed(tx.error());
  for (const auto& record : records) {
    if (auto r = conn.exec("SAVEPOINT record"); !r) return failed(r.error());
    if (auto r = index_record(conn, record, days, today); !r) {
      if (is_busy(r.error())) return failed(r.error());
      report_index_failure(r.error());
      if (disk_failed && is_disk_failure(r.error())) *disk_failed = true;
      if (auto back = conn.exec("ROLLBACK TO record"); !back) return failed(back.error());
    }
    if (auto r = conn.exec("RELEASE record"); !r) return failed(r.error());
  }
  if (auto r = prune_activity_timeline(conn, today, days); !r) return failed(r.error());
  if (progress) {
    if (auto r = set_journal_count(conn, progress->key, progress->lines); !r) return failed(r.error());
  }
  if (auto r = tx->commit(); !r) return failed(r.error());
  return {};
}

// Indexes through the writer's connection. After a write that failed on the
// disk (a full one, most likely) the write-ahead log is emptied, so that the
// room it took goes back to the disk for the session records, which matter
// more than a row of the store; until that succeeds it is tried again before
// each later batch. (Its failures go unreported: the index failure was.)
Status index_into(Open& open, std::span<const Record> records, std::uint16_t days,
                  const std::optional<JournalProgress>& progress = std::nullopt) {
  if (open.wal_to_empty) open.wal_to_empty = !open.connection.checkpoint_truncate();
  bool disk_failed = false;
  Status indexed = index_records(open.connection, records, days, progress, &disk_failed);
  if (disk_failed) open.wal_to_empty = open.wal_to_empty || !open.connection.checkpoint_truncate();
  return indexed;
}

// The log kept open for appending from one append to the next, for as long
// as its path names that file: an append then reads the log's state with
// one metadata call, and a log that was replaced or removed meanwhile is
// opened again. `end` is where this process's last whole append left that
// file, which then ends with a line feed; a log found at another size, or a
// file replaced meanwhile, has its last byte read before the next line goes
// in, so that a line cut short by whoever wrote it last stays on a line of
// its own.
struct KeptLog {
  std::mutex mutex;
  std::string path;
  files::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  off_t end = -1;
};

KeptLog& kept_log() {
  static auto* kept = new KeptLog();  // lives to the very end of the process
  return *kept;
}

// The log open for appending (the caller holds its lock file), with its state
// before the append.
class LogFile {
 public:
  static Result<LogFile> open(const fs::path& given) {
    const fs::path log = config::current_place(given);
    auto& kept = kept_log();
    LogFile file(std::unique_lock(kept.mutex));
    if (kept.fd.get() >= 0 && kept.path == log.native() && ::stat(log.c_str(), &file.st_) == 0 &&
        S_ISREG(file.st_.st_mode) && file.st_.st_dev == kept.device && file.st_.st_ino == kept.inode) {
      file.fd_ = kept.fd.get();
      return file;
    }
    kept.fd.reset();
    auto opened = files::open_regular_file_to_write(log, O_RDWR | O_APPEND | O_CREAT, 0600, true, &file.st_);
    if (!opened) return fail(std::move(opened.error()));
    kept.fd = std::move(*opened);
    kept.path = log.native();
    if (file.st_.st_dev != kept.device || file.st_.st_ino != kept.inode) kept.end = -1;
    kept.device = file.st_.st_dev;
    kept.inode = file.st_.st_ino;
    file.fd_ = kept.fd.get();
    return file;
  }

  std::uint64_t size() const { return static_cast<std::uint64_t>(st_.st_size); }

  const struct stat& status() const { return st_; }

  // Where a line appended now begins: after a line feed of its own when the
  // log was left ending inside a line.
  off_t line_start() {
    if (!line_break_known_) {
      line_break_ = !ends_a_line();
      line_break_known_ = true;
    }
    return st_.st_size + (line_break_ ? 1 : 0);
  }

  // Appends the line whole or not at all: a write that fails part way (a full
  // disk) is cut back to the log's size before it, so that the next line
  // starts where this one would have.
  Status append(std::string_view line) {
    std::string after_cut_line;
    if (line_start() != st_.st_size) {
      after_cut_line.reserve(line.size() + 1);
      after_cut_line.push_back('\n');
      after_cut_line.append(line);
      line = after_cut_line;
    }
    Status written = files::write_all(fd_, line);
    if (!written) {
      // Should the cut fail too, the log's end is left unknown (below), and
      // the next append reads its last byte.
      [[maybe_unused]] const int cut = ::ftruncate(fd_, st_.st_size);
    }
    kept_log().end = written ? st_.st_size + static_cast<off_t>(line.size()) : -1;
    return written;
  }

 private:
  explicit LogFile(std::unique_lock<std::mutex> kept) : kept_(std::move(kept)) {}

  // Whether the log ends at a line boundary: empty, where this process left
  // it, or with a line feed as its last byte.
  bool ends_a_line() const {
    if (st_.st_size == 0 || kept_log().end == st_.st_size) return true;
    char last = '\n';
    return ::pread(fd_, &last, 1, st_.st_size - 1) != 1 || last == '\n';
  }

  std::unique_lock<std::mutex> kept_;  // the kept log, this append's for now
  int fd_ = -1;
  struct stat st_ {};
  bool line_break_known_ = false;
  bool line_break_ = false;
};

// Keeps the lines after the middle of a log the caller found over the cap.
// The cut is found on the bytes actually read; the kept half replaces the log
// by a rename, so a crash leaves either the old or the new log.
Status cap_log(const fs::path& given) {
  const fs::path log = config::current_place(given);
  // The kept half is written beside the log under the name below, and only
  // under the log's lock file: one found now that nobody holds and that has
  // not changed for an hour was left by a cut that a killed process did not
  // finish.
  const std::string temp_prefix = "." + log.filename().string() + ".tmp";
  files::remove_stale_temps(log.parent_path(),
                            [&](std::string_view name) { return files::is_temp_name(name, temp_prefix); });
  auto bytes = files::read_file(log);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() <= kActivityLogCap) return {};
  std::size_t half = bytes->size() / 2;
  std::size_t feed = bytes->find('\n', half);
  std::size_t cut = feed == std::string::npos ? bytes->size() : feed + 1;
  files::AtomicWriteOptions options;
  options.force_mode = 0600;
  return files::write_file_atomic(log, std::string_view(*bytes).substr(cut), options);
}

// The journals of the process's records, in "activity-pending" beside the
// log (below).
constexpr std::string_view kJournalFolder = "activity-pending";

fs::path journal_folder(const fs::path& log) {
  return config::current_place(log).parent_path() / std::string(kJournalFolder);
}

// No record's line is longer than this (a hook message's own limit): a note
// that says otherwise is not believed.
constexpr off_t kLineLimit = 32 * 1024 * 1024;
// The files a note names are read and compared in pieces of this size.
constexpr std::size_t kPiece = 64 * 1024;

// The appends of one process under way or done since its note. A process
// notes in the log's lock file, which only the lock's holder reads or
// writes, where its journal lines go in the log: the note names the log
// (device and inode), the journal, and where a run of journal lines begins
// in each. While the note stands, every line that process appends is a
// journal line, appended right after the one before in both files; the note
// is written before the first line of such a run goes to the journal, and
// again only when the run breaks (another process appended meanwhile, the
// log was cut or replaced, the journal renewed, a line went in without a
// journal line). The process that wrote the note knows it; a holder of the
// lock that finds another process's note settles it before anything else is
// appended or cut: when the log holds the run whole, there is nothing to do;
// when it holds all but the last line, and ends before that one would, the
// note's process ended inside that append, and the line is taken out of its
// journal and named. Every other journal line reached the log, whatever cut
// of the log later removed it. The note is believed only when its numbers
// fit the files it names and a line's limit, and those files are read in
// pieces: a garbled note is cleared without a verdict. A note settled so is
// cleared unless the holder's own replaces it; a cut of the log clears the
// note first. An earlier release noted one append at a time, with its length
// (`P dev inode at length journal_at journal`); such a note is read as a run
// of that one line. Processes that keep no note leave the lock file as they
// find it.
struct NotedRun {
  dev_t device = 0;
  ino_t inode = 0;
  off_t at = 0;          // where the run begins in the log
  off_t journal_at = 0;  // where it begins in its journal
  std::string journal;   // the journal's file name in the journal folder
  std::optional<off_t> length;  // the run's length, in a note of one append
};

constexpr char kNoteMark = 'P';
constexpr char kClearedMark = '-';
// A note is one line of at most this many bytes.
constexpr std::size_t kNoteLimit = 512;

// This process's note, and where its run ends.
struct OwnNote {
  std::mutex mutex;
  std::string text;  // as written; empty when the lock file holds none of ours
  dev_t device = 0;
  ino_t inode = 0;
  std::string journal;
  off_t end = 0;          // in the log
  off_t journal_end = 0;  // in the journal
  bool over = false;      // no append of the run is under way
};

OwnNote& own_note() {
  static auto* note = new OwnNote();  // lives to the very end of the process
  return *note;
}

// What the lock file holds, as its holder knows it.
enum class NoteLeft {
  clear,    // nothing to act on
  own,      // this process's note
  settled,  // a note settled now, to be cleared unless this process's replaces it
};

struct LockNote {
  int fd = -1;
  NoteLeft left = NoteLeft::clear;
};

Status clear_note(LockNote& note) {
  const char mark = kClearedMark;
  note.left = NoteLeft::clear;
  {
    auto& own = own_note();
    std::lock_guard lock(own.mutex);
    own.text.clear();
  }
  if (::pwrite(note.fd, &mark, 1, 0) != 1) return fail(errno_text(errno));
  return {};
}

template <typename Number>
bool read_number(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// A journal's file name in the journal folder, as its writer makes them.
bool journal_name(std::string_view name) {
  return name.size() > 6 && name.size() <= 255 && name.ends_with(".jsonl") && name.find('/') == std::string_view::npos &&
         name.front() != '.';
}

enum class NoteRead {
  none,        // no note: cleared, empty, or not one of ours
  own,         // this process's note, its append over
  unreadable,  // a note whose numbers cannot be believed
  other,       // a note of another process (or an earlier one)
};

NoteRead read_note(int lock_fd, NotedRun& run) {
  char text[kNoteLimit];
  ssize_t n = 0;
  do n = ::pread(lock_fd, text, sizeof text, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0 || text[0] != kNoteMark) return NoteRead::none;
  std::string_view note(text, static_cast<std::size_t>(n));
  const std::size_t feed = note.find('\n');
  if (feed == std::string_view::npos) return NoteRead::unreadable;
  note = note.substr(0, feed + 1);
  {
    auto& own = own_note();
    std::lock_guard lock(own.mutex);
    if (own.over && note == own.text) return NoteRead::own;
  }
  note.remove_suffix(1);
  std::string_view fields[7];
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    if (count == std::size(fields)) return NoteRead::unreadable;
    const std::size_t space = note.find(' ', start);
    fields[count++] = note.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  // P device inode at [length] journal_at journal
  if (count < 6 || fields[0] != std::string_view(&kNoteMark, 1)) return NoteRead::unreadable;
  const bool one_append = count == 7;
  unsigned long long device = 0, inode = 0, length = 0;
  long long at = 0, journal_at = 0;
  if (!read_number(fields[1], device) || !read_number(fields[2], inode) || !read_number(fields[3], at) ||
      (one_append && !read_number(fields[4], length)) || !read_number(fields[count - 2], journal_at) ||
      !journal_name(fields[count - 1]))
    return NoteRead::unreadable;
  // Offsets before a file's start, and an append longer than a line may be.
  if (at < 0 || journal_at < 0 || (one_append && (length == 0 || length > static_cast<unsigned long long>(kLineLimit))))
    return NoteRead::unreadable;
  run.device = static_cast<dev_t>(device);
  run.inode = static_cast<ino_t>(inode);
  run.at = static_cast<off_t>(at);
  run.journal_at = static_cast<off_t>(journal_at);
  run.journal = std::string(fields[count - 1]);
  if (one_append) run.length = static_cast<off_t>(length);
  return NoteRead::other;
}

// Reads whole into `out`; false when the file ends first.
bool read_whole(int fd, off_t at, char* out, std::size_t length) {
  for (std::size_t done = 0; done < length;) {
    const ssize_t n = ::pread(fd, out + done, length - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether two files hold the same `length` bytes at the two offsets, compared in pieces.
bool same_bytes(int a, off_t a_at, int b, off_t b_at, off_t length) {
  std::vector<char> left(kPiece), right(kPiece);
  for (off_t done = 0; done < length;) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kPiece), length - done));
    if (!read_whole(a, a_at + done, left.data(), want) || !read_whole(b, b_at + done, right.data(), want) ||
        std::memcmp(left.data(), right.data(), want) != 0)
      return false;
    done += static_cast<off_t>(want);
  }
  return true;
}

// Where the last line of a file that ends with a line feed begins, at
// `from` or later, read back in pieces; none when it is longer than a line
// may be.
std::optional<off_t> last_line_start(int fd, off_t from, off_t end) {
  std::vector<char> piece(kPiece);
  for (off_t to = end - 1; to > from;) {  // the last line's own line feed is not looked at
    const off_t begin = std::max<off_t>(from, to - static_cast<off_t>(kPiece));
    const auto length = static_cast<std::size_t>(to - begin);
    if (!read_whole(fd, begin, piece.data(), length)) return std::nullopt;
    for (std::size_t i = length; i > 0; --i) {
      if (piece[i - 1] != '\n') continue;
      const off_t start = begin + static_cast<off_t>(i);
      return end - start <= kLineLimit ? std::optional(start) : std::nullopt;
    }
    to = begin;
    if (end - to > kLineLimit) return std::nullopt;
  }
  return end - from <= kLineLimit ? std::optional(from) : std::nullopt;
}

// Gives the verdict on the run that another process noted; false when the
// note's numbers do not fit the files it names (it is then not believed).
bool settle_run(const NotedRun& run, const fs::path& log) {
  const fs::path path = journal_folder(log) / run.journal;
  files::UniqueFd journal(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat js {};
  // A journal taken away since: its lines were all indexed.
  if (journal.get() < 0 || ::fstat(journal.get(), &js) != 0 || !S_ISREG(js.st_mode)) return true;
  // A run that never reached its journal is in neither file: nothing to settle.
  if (js.st_size == run.journal_at) return true;
  if (run.journal_at > js.st_size) return false;
  const off_t length = js.st_size - run.journal_at;
  if (run.length && *run.length != length) return false;
  char last_byte = 0;
  // A journal line cut short never reached the log, nor did any line after it.
  if (!read_whole(journal.get(), js.st_size - 1, &last_byte, 1) || last_byte != '\n') return true;
  const auto last = last_line_start(journal.get(), run.journal_at, js.st_size);
  if (!last) return false;
  const off_t before_last = *last - run.journal_at;  // the run's bytes before its last line
  // The log was replaced since by a writer that keeps no note of its appends:
  // no verdict, and the lines stay (a record indexed without its answer is
  // the lesser harm).
  auto held = files::open_regular_file(config::current_place(log), /*follow_links=*/false);
  struct stat ls {};
  if (!held || ::fstat(held->get(), &ls) != 0 || ls.st_dev != run.device || ls.st_ino != run.inode) return true;
  // The run began at the log's end, after a line feed of its own at most, and
  // the lines before the last one reached it.
  if (run.at > ls.st_size + 1 || (before_last > 0 && run.at + before_last > ls.st_size)) return false;
  // A log that holds other bytes there was rewritten since: no verdict either.
  if (!same_bytes(held->get(), run.at, journal.get(), run.journal_at, before_last)) return true;
  const off_t line_at = run.at + before_last;
  const off_t line_length = js.st_size - *last;
  if (same_bytes(held->get(), line_at, journal.get(), *last, line_length)) return true;
  // The last line cut short or not written at all ends the log: nothing was
  // appended after it, since every writer that keeps notes settles this one
  // first.
  if (ls.st_size >= line_at + line_length) return true;
  std::string line(static_cast<std::size_t>(line_length - 1), '\0');
  if (read_whole(journal.get(), *last, line.data(), line.size()) && ::ftruncate(journal.get(), *last) == 0)
    log::failure(fmt::format("Unable to index an activity record that never reached {}: {}", log.string(), line));
  return true;
}

// Settles the note that the lock file holds, as its holder finds it.
LockNote settle_note(int lock_fd, const fs::path& log) {
  NotedRun run;
  switch (read_note(lock_fd, run)) {
    case NoteRead::none:
      return {lock_fd, NoteLeft::clear};
    case NoteRead::own:
      return {lock_fd, NoteLeft::own};
    case NoteRead::other:
      if (settle_run(run, log)) return {lock_fd, NoteLeft::settled};
      [[fallthrough]];
    case NoteRead::unreadable:
      log::failure(fmt::format("Unable to tell whether an append reached {}: an unreadable note in {} was cleared",
                               log.string(), fs::path(log).concat(".lock").filename().string()));
      return {lock_fd, NoteLeft::settled};
  }
  return {lock_fd, NoteLeft::settled};
}

// A journal line that begins at `journal_at` in `journal` goes in next, at
// `line_start` in the log: the note is made to cover it, written unless this
// process's run goes on there. False when the note could not be written.
bool cover_line(LockNote& note, const LogFile& file, off_t line_start, off_t journal_at, std::string_view journal) {
  auto& own = own_note();
  {
    std::lock_guard lock(own.mutex);
    if (note.left == NoteLeft::own && own.device == file.status().st_dev && own.inode == file.status().st_ino &&
        own.journal == journal && own.end == line_start && own.journal_end == journal_at) {
      own.over = false;
      return true;
    }
  }
  std::string text = fmt::format("{} {} {} {} {} {}\n", kNoteMark, file.status().st_dev, file.status().st_ino,
                                 line_start, journal_at, journal);
  if (::pwrite(note.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    // Whatever part of it went in goes again.
    (void)clear_note(note);
    return false;
  }
  note.left = NoteLeft::own;
  std::lock_guard lock(own.mutex);
  own.text = std::move(text);
  own.device = file.status().st_dev;
  own.inode = file.status().st_ino;
  own.journal = journal;
  own.end = line_start;
  own.journal_end = journal_at;
  own.over = false;
  return true;
}

// The covered line is in both files now, `length` bytes each, or in neither
// (it was cut back out of both): the run goes on after it.
void covered_line_over(off_t length) {
  auto& own = own_note();
  std::lock_guard lock(own.mutex);
  own.end += length;
  own.journal_end += length;
  own.over = true;
}

// What a writer does around one append, with the log's lock file held.
struct AppendSteps {
  // Right before the append, given the lock file's note and where the line
  // will begin; tells whether the line is a journal line that the note covers.
  std::function<bool(LockNote& note, const LogFile& file, off_t line_start)> before;
  // Right after it, given whether the line went in.
  std::function<void(LockNote& note, bool appended)> after;
};

// Cuts a log above the cap and appends the line, all under the lock file
// beside the log. Every process takes it across the cap and the append, so
// no line appended by another process falls between the read and the rename;
// a store's creation holds it across its import of the log too.
Status append_locked(const fs::path& log, std::string_view line, const AppendSteps& steps) {
  auto lock = lock_activity_log(log);
  if (!lock) return fail(lock.error());
  // Before anything is appended or cut: the appends of an ended process.
  LockNote note = settle_note(lock->fd(), log);
  struct ClearSettled {
    LockNote& note;
    ~ClearSettled() {
      if (note.left == NoteLeft::settled) (void)clear_note(note);
    }
  } clear_settled{note};
  auto end_note = [&]() -> Status {
    if (note.left == NoteLeft::clear) return {};
    if (auto r = clear_note(note); !r)
      return fail(std::move(r.error()).context(fmt::format("cannot clear the lock file {}", lock->path().string())));
    return {};
  };
  auto append = [&](LogFile& file) {
    const bool covered = steps.before && steps.before(note, file, file.line_start());
    // A line that no note covers ends a run.
    if (!covered) {
      if (auto r = end_note(); !r) return r;
    }
    Status appended = file.append(line);
    if (steps.after) steps.after(note, static_cast<bool>(appended));
    return appended;
  };
  {
    auto file = LogFile::open(log);
    if (!file) return fail(file.error());
    if (file->size() <= kActivityLogCap) return append(*file);
  }
  // The cut replaces the log, which a note left standing would still name.
  if (auto r = end_note(); !r) return r;
  if (auto r = cap_log(log); !r) return r;
  auto file = LogFile::open(log);
  if (!file) return fail(file.error());
  return append(*file);
}

// Passes through the log's lock file, settling the appends that an ended
// process left.
Status settle_pending_appends(const fs::path& log) {
  auto lock = lock_activity_log(log);
  if (!lock) return fail(lock.error());
  LockNote note = settle_note(lock->fd(), log);
  if (note.left == NoteLeft::settled) (void)clear_note(note);
  return {};
}

}  // namespace

Result<fs::path> activity_log_path() {
  auto dir = config::data_dir();
  if (!dir) return fail(dir.error());
  return *dir / "activity.jsonl";
}

Status append_to_log(const fs::path& log, std::string_view line, const std::function<void()>& before) {
  AppendSteps steps;
  if (before)
    steps.before = [&](LockNote&, const LogFile&, off_t) {
      before();
      return false;
    };
  return append_locked(log, line, steps);
}

namespace {

// Appends the records to the log and indexes them, on the calling thread.
void write_records(const fs::path& log, std::uint16_t days, std::span<const Record> records) {
  std::string lines;
  std::vector<Record> kept;
  kept.reserve(records.size());
  for (const auto& record : records) {
    auto json = record_json(record);
    if (!json) continue;
    lines += *json;
    lines += '\n';
    kept.push_back(record);
  }
  auto& w = writer_state();
  std::lock_guard lock(w.mutex);
  if (!settled_for(w, log)) settle(w, log, prepare_for_writing(log, days));
  if (kept.empty()) return;
  if (auto r = append_to_log(log, lines); !r) {
    report_append_failure(log, chain_text(r.error()));
    return;
  }
  append_went_in(log);
  if (auto* open = std::get_if<Open>(&w.state)) {
    if (auto r = index_into(*open, kept, days); !r) report_index_failure(r.error());
  }
}

}  // namespace

void write_activity_record(const fs::path& log, std::uint16_t days, const Record& record) {
  write_records(log, days, std::span<const Record>(&record, 1));
}

void write_activity_records(const fs::path& log, std::uint16_t days, std::span<const Record> records) {
  write_records(log, days, records);
}

std::string format_at(std::chrono::system_clock::time_point at) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, (ms - seconds).count());
}

Record record_of(const accounting::ActivityRow& row) {
  if (const auto* o = std::get_if<accounting::OutcomeRecord>(&row)) {
    OutcomeRecord out;
    out.at = format_at(o->at);
    out.session = o->session;
    out.mechanic = std::string(codec::enum_name(o->mechanic));
    out.outcome = std::string(codec::enum_name(o->outcome));
    out.count = o->count;
    return out;
  }
  if (const auto* c = std::get_if<accounting::CallRecord>(&row)) {
    CallRecord out;
    out.at = format_at(c->at);
    out.session = c->session;
    out.label = c->label;
    out.model = c->model;
    out.blocking = c->blocking;
    out.tools = c->tools;
    out.ms = c->ms;
    if (c->failed || c->failure) {
      // A failed call is written with zero tokens and zero cost.
      out.failed = true;
      if (c->failure) {
        auto kind = static_cast<std::size_t>(*c->failure);
        out.failure = std::string(kind < kFailureKinds.size() ? kFailureKinds[kind] : kFailureKinds.back());
      }
      out.cause = c->cause;
    } else {
      out.input_tokens = c->input_tokens;
      out.output_tokens = c->output_tokens;
      out.reasoning_tokens = c->reasoning_tokens;
      out.cost = c->cost;
    }
    return out;
  }
  const auto& e = std::get<accounting::EventRecord>(row);
  EventRecord out;
  out.at = format_at(e.at);
  out.client = e.client;
  out.client_version = e.client_version;
  out.model = e.model;
  out.project = e.project;
  out.session = e.session;
  out.event = e.event;
  out.ms = e.ms;
  out.effects = e.effects;
  out.tools = e.tools;
  out.error = e.error;
  out.unchecked = e.unchecked;
  out.partly_checked = e.partly_checked;
  return out;
}

namespace {

// Records handed over on a caller's thread are appended to the log there,
// before the caller goes on (a hook event's record before its answer), and
// indexed into the store by one writer thread. Until the writer has indexed
// them they are also kept, one line each, in the process's journal: a file of
// its own in "activity-pending" beside the log, locked while the process
// writes to it. The store's metadata counts the journal's lines indexed, in
// the transaction that indexes them, so the journal of a process that ended
// before its writer was done is indexed from there by the next process that
// opens the store, and nothing twice; a journal goes only once the store
// holds every line of it. Records the writer gives up on (a store still busy
// at the end) stay in a journal set aside for the next indexing. A journal
// begins with the name its store was given (a random one, kept in the
// metadata): a journal written for a store that is gone is dropped, since the
// new store's creation imported the log, with the journal's lines. A journal line is written right before
// its append to the log, under the log's lock file, and a cut of the log only
// removes lines appended before it: so every journal line reached the log,
// even one the log no longer holds, except one whose append its process did
// not live to make, which the note in the lock file tells (above).
constexpr std::string_view kJournalKeyPrefix = "journal:";
// How long the writer lets records gather after the first one of a batch.
constexpr auto kBatchWindow = std::chrono::milliseconds(5);

struct Journal {
  fs::path path;
  std::string key;  // "journal:" and the file name
  int fd = -1;
  std::uint64_t lines = 0;
  off_t bytes = 0;      // its size after its last whole line
  bool broken = false;  // a line could not be cut back out: it takes no more
};

struct Handed {
  Record record;
  std::shared_ptr<const std::string> journal;  // its key; null when not journaled
  std::uint64_t line = 0;                      // its line number in that journal
};

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Handed> rows;
  std::uint64_t handed = 0;
  std::uint64_t written = 0;
  bool flushing = false;
  fs::path log;
  std::uint16_t days = 0;
  bool prepare_first = false;
  bool preparing = false;  // the writer's first preparation of the store is under way
  Journal journal;  // none (fd -1) until the store is found ready
  std::shared_ptr<const std::string> journal_key;
  std::uint64_t journal_indexed = 0;  // the lines of that journal the writer indexed
  // A journal was set aside with lines this process did not index: once the
  // store takes a batch again, the writer indexes what the journals hold.
  bool aside = false;
  // Set once the process's first journal is made or could not be made; read
  // without the lock by the hand-over, set under it.
  std::atomic<bool> journal_begun{false};
  bool journaling = false;  // set once the store was open for the log (under the writer's lock)
  std::string store;        // the name of the store the journals are written for
};

Queue& queue() {
  static auto* q = new Queue();
  return *q;
}


void drop_journal_count(Connection& conn, const std::string& key) {
  if (auto drop = conn.cached("DELETE FROM metadata WHERE key=?"); drop) (void)run(**drop, key);
}

// The count of a journal's lines indexed; none when the store holds none.
std::optional<std::uint64_t> journal_count(Connection& conn, const std::string& key) {
  auto stmt = conn.cached("SELECT value FROM metadata WHERE key=?");
  if (!stmt || !(*stmt)->bind(1, key)) return std::nullopt;
  std::optional<std::uint64_t> count;
  if (auto row = (*stmt)->step(); row && *row) count = std::strtoull((*stmt)->column_text(0).c_str(), nullptr, 10);
  (*stmt)->reset();
  return count;
}

// The name the store was given, if any.
Result<std::optional<std::string>> read_store_name(Connection& conn) {
  auto stmt = conn.cached("SELECT value FROM metadata WHERE key=?");
  if (!stmt) return fail(stmt.error());
  if (auto r = (*stmt)->bind(1, kStoreNameKey); !r) return fail(r.error());
  auto row = (*stmt)->step();
  if (!row) return fail(row.error());
  std::optional<std::string> name;
  if (*row) name = (*stmt)->column_text(0);
  (*stmt)->reset();
  return name;
}

// The name of the open store: a random one, given the first time it is asked for.
Result<std::string> store_name(Connection& conn) {
  auto name = read_store_name(conn);
  if (!name) return fail(name.error());
  if (*name) return **name;
  auto give = conn.cached("INSERT OR IGNORE INTO metadata VALUES (?,?)");
  if (!give) return fail(give.error());
  if (auto r = run(**give, kStoreNameKey, random::uuid_v4()); !r) return fail(r.error());
  name = read_store_name(conn);
  if (!name) return fail(name.error());
  if (!*name) return fail("the activity store keeps no name");
  return **name;
}

// The first line of a journal: the name of the store it was written for.
std::string journal_header(std::string_view store) {
  return fmt::format("{{\"store\":\"{}\"}}\n", store);
}

// The journal folder locked (the folder itself, so nothing else lies in
// it): a journal is made, locked and given its name line under this lock,
// and a journal of an ended process is found and locked for its recovery
// under it, so that a recovery never takes a journal that is being made for
// one that its process left empty.
Result<files::UniqueFd> lock_journal_folder(const fs::path& folder) {
  files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text(errno));
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(errno_text(errno));
  return fd;
}

// A new journal for the named store, created and locked; none when that
// fails (records are then indexed without one).
std::optional<Journal> create_journal(const fs::path& log, std::string_view store) {
  const fs::path folder = journal_folder(log);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log::failure(fmt::format("Unable to create {}: {}", folder.string(), ec.message()));
    return std::nullopt;
  }
  ::chmod(folder.c_str(), 0700);
  Journal journal;
  const std::string name = fmt::format("{}-{}.jsonl", ::getpid(), random::uuid_v4());
  journal.path = folder / name;
  journal.key = std::string(kJournalKeyPrefix) + name;
  auto folder_lock = lock_journal_folder(folder);
  if (!folder_lock) {
    log::failure(fmt::format("Unable to create {}: {}", journal.path.string(), chain_text(folder_lock.error())));
    return std::nullopt;
  }
  journal.fd = ::open(journal.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (journal.fd < 0 || ::flock(journal.fd, LOCK_EX | LOCK_NB) != 0) {
    log::failure(fmt::format("Unable to create {}: {}", journal.path.string(), errno_text(errno)));
    if (journal.fd >= 0) ::close(journal.fd);
    return std::nullopt;
  }
  const std::string header = journal_header(store);
  if (auto r = files::write_all(journal.fd, header); !r) {
    report_append_failure(journal.path, chain_text(r.error()));
    ::unlink(journal.path.c_str());
    ::close(journal.fd);
    return std::nullopt;
  }
  journal.bytes = static_cast<off_t>(header.size());
  return journal;
}

// Takes a journal whose lines are all indexed away: the file first, then its
// count, so that no count goes while its file is there (a journal without a
// count is indexed from its start).
void retire_journal(Connection* conn, Journal& journal) {
  if (journal.fd < 0) return;
  ::unlink(journal.path.c_str());
  if (conn && journal.lines > 0) drop_journal_count(*conn, journal.key);
  ::close(journal.fd);
  journal.fd = -1;
}

// Lines of a journal file; a last line without its line feed was cut short
// and does not count.
std::vector<std::string_view> journal_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t feed = text.find('\n'); feed != std::string_view::npos; feed = text.find('\n', start)) {
    lines.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
  return lines;
}

// Indexes what the journal of an ended process holds beyond its count and
// takes the journal away. Nothing while its process runs (the lock is held),
// or when another process took it away between the listing and the lock. A
// journal that is not a regular file (a link, a folder) or cannot be opened
// is left as it is, and named. False when the store did not take its lines.
bool recover_journal(Connection& conn, const fs::path& log, std::string_view store, const fs::path& path,
                     const std::string& key, std::uint16_t days) {
  files::UniqueFd fd;
  {
    auto folder_lock = lock_journal_folder(path.parent_path());
    if (!folder_lock) return true;
    auto opened = files::open_regular_file(path, /*follow_links=*/false);
    if (!opened) {
      if (files::names_nothing(opened.error())) return true;
      struct stat st{};
      const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      log::failure(fmt::format("Unable to index the activity journal {}, left as it is: {}", path.string(),
                               link ? "not a regular file" : files::failure_reason(opened.error())));
      return true;
    }
    fd = std::move(*opened);
    struct stat held{}, named{};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &held) != 0 ||
        ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino)
      return true;
  }
  // A process that ended inside an append may have left a journal line that
  // never reached the log: passing the log's lock file takes it out. Every
  // line left then reached the log, also when a cut has removed it since.
  if (auto settled = settle_pending_appends(log); !settled) return true;
  auto text = files::read_file(path, {.follow_links = false});
  if (!text) return true;
  const auto lines = journal_lines(*text);
  if (!lines.empty() && std::string(lines.front()) + '\n' == journal_header(store)) {
    // Line numbers count the records, after the store's name.
    std::vector<Record> records;
    for (std::size_t i = journal_count(conn, key).value_or(0) + 1; i < lines.size(); ++i)
      if (auto record = parse_record(lines[i])) records.push_back(std::move(*record));
    if (auto r = index_records(conn, records, days, JournalProgress{key, lines.size() - 1}); !r) {
      // The journal stays for a later start.
      if (is_busy(r.error())) log::failure(fmt::format("The activity store is busy, will retry: {}", chain_text(r.error())));
      else report_index_failure(r.error());
      return false;
    }
  }
  ::unlink(path.c_str());
  drop_journal_count(conn, key);
  return true;
}

// The journals of ended processes, then every count whose file is gone.
// False when the store did not take the lines of one of them.
bool recover_journals(Connection& conn, const fs::path& log, std::string_view store, std::uint16_t days) {
  bool taken = true;
  const fs::path folder = journal_folder(log);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".jsonl") &&
        !recover_journal(conn, log, store, entry.path(), std::string(kJournalKeyPrefix) + name, days))
      taken = false;
  }
  std::vector<std::string> orphans;
  if (auto stmt = conn.cached("SELECT key FROM metadata WHERE key LIKE 'journal:%'"); stmt) {
    while (true) {
      auto row = (*stmt)->step();
      if (!row || !*row) break;
      std::string key = (*stmt)->column_text(0);
      if (!fs::exists(folder / key.substr(kJournalKeyPrefix.size()), ec)) orphans.push_back(std::move(key));
    }
    (*stmt)->reset();
  }
  for (const std::string& key : orphans) drop_journal_count(conn, key);
  return taken;
}

// Makes the process's first journal, for the named store, unless it was
// made or tried already (the caller holds the queue's lock). The first record
// the writer is to index finds it made: the writer makes it when it opens the
// store, or the hand-over does when it finds the store ready first.
void begin_journal(Queue& q, const std::string& store) {
  if (q.journal_begun) return;
  q.journal_begun = true;
  q.store = store;
  auto journal = create_journal(q.log, store);
  if (!journal) return;
  q.journal = std::move(*journal);
  q.journal_key = std::make_shared<const std::string>(q.journal.key);
}

// Once the store is open for the queue's log (the caller holds the writer's
// lock): this process's journal begins, and the journals of ended processes
// are indexed.
void begin_journaling(WriterState& w) {
  auto& q = queue();
  auto* open = std::get_if<Open>(&w.state);
  if (q.journaling || !open || open->log != q.log) return;
  q.journaling = true;
  auto store = store_name(open->connection);
  {
    std::lock_guard lock(q.mutex);
    if (!store) {
      // Records are then indexed without a journal.
      log::failure(fmt::format("Unable to index the activity record: {}", chain_text(store.error())));
      q.journal_begun = true;
      return;
    }
    begin_journal(q, *store);
  }
  (void)recover_journals(open->connection, q.log, q.store, q.days);
}

// Whether a record appended to the log just now, with the log's lock file
// held, is the writer's to index. Not while the store has no schema: whoever
// creates it imports the log with the line (a store's creation holds the
// lock file across its import), nor when the store cannot be opened.
struct Indexing {
  bool indexed = false;
  // The store's name, read here when it was wanted and the store is ready.
  std::optional<std::string> store;
};

Indexing indexed_by_the_writer(const fs::path& log, bool name_wanted) {
  using Seen = WriterState::Seen;
  const Seen seen = writer_state().queue_store.load();
  if (seen == Seen::failed) return {};
  if (seen == Seen::open && !name_wanted) return {true};
  auto ready = [&]() -> Result<Indexing> {
    auto conn = Connection::open_with_flags(store_path_for(log).string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!conn) return fail(conn.error());
    auto version = conn->pragma_int("user_version");
    if (!version) return fail(version.error());
    if (*version != kSchemaVersion) return Indexing{seen == Seen::open};
    Indexing out{true};
    if (name_wanted) {
      // A store that was never given its name gets it from the writer.
      auto name = read_store_name(*conn);
      if (name && *name) out.store = **name;
    }
    return out;
  };
  auto indexing = ready();
  if (indexing) return *indexing;
  if (seen == Seen::open) return {true};
  // A store not made yet imports the log when it is; one that is there but
  // does not read may hold the schema, and the record then stays in the log only.
  const auto* failure = indexing.error().find_detail<SqliteFailure>();
  if (!failure || failure->primary() != SQLITE_CANTOPEN)
    log::failure(fmt::format("Unable to index the activity record: {}", chain_text(indexing.error())));
  return {};
}

// Cuts the journal back to a size at the end of a whole line, so that its
// lines stay numbered as the records they hold; a journal that cannot be cut
// takes no more lines (the caller holds the queue's lock).
bool cut_journal(Journal& journal, off_t bytes) {
  if (::ftruncate(journal.fd, bytes) == 0) {
    journal.bytes = bytes;
    return true;
  }
  report_append_failure(journal.path, errno_text(errno));
  journal.broken = true;
  return false;
}

// The caller's part. With the log's lock file held, the record is written
// to the journal (when the writer is to index it) and then appended to the
// log, and queued for the writer; the queue's lock is held from the journal
// to the queue, so the journal's order is the log's and the queue's. The
// journal line's append is noted in the lock file while it is under way, and
// a record that cannot be appended is taken out of the journal again before
// the lock file is let go.
void hand_over(accounting::ActivityRow row) {
  auto& q = queue();
  Record record = record_of(row);
  auto json = record_json(record);
  if (!json) return;
  std::string line = std::move(*json);
  line.push_back('\n');
  std::unique_lock<std::mutex> queued;
  bool indexed = false;
  bool covered = false;
  std::uint64_t journaled = 0;
  AppendSteps steps;
  steps.before = [&](LockNote& note, const LogFile& file, off_t line_start) {
    const Indexing seen = indexed_by_the_writer(q.log, !q.journal_begun.load());
    indexed = seen.indexed;
    if (!indexed) return false;
    queued = std::unique_lock(q.mutex);
    if (seen.store) begin_journal(q, *seen.store);
    if (q.journal.fd < 0 || q.journal.broken) return false;
    // Should the note fail (a full disk), the line is journaled all the same:
    // a record indexed without an answer is the lesser harm.
    covered = cover_line(note, file, line_start, q.journal.bytes,
                         std::string_view(q.journal.key).substr(kJournalKeyPrefix.size()));
    if (auto r = files::write_all(q.journal.fd, line); !r) {
      report_append_failure(q.journal.path, chain_text(r.error()));
      cut_journal(q.journal, q.journal.bytes);
      return covered = false;
    }
    append_went_in(q.journal.path);
    q.journal.bytes += static_cast<off_t>(line.size());
    journaled = ++q.journal.lines;
    return covered;
  };
  steps.after = [&](LockNote&, bool appended) {
    // A record that is not in the log leaves the journal again.
    if (!appended && journaled && cut_journal(q.journal, q.journal.bytes - static_cast<off_t>(line.size()))) {
      --q.journal.lines;
      journaled = 0;
    }
    // A line left in the journal that did not reach the log keeps the run
    // under way, for the next holder of the lock to settle.
    if (covered && (appended || !journaled)) covered_line_over(appended ? static_cast<off_t>(line.size()) : 0);
  };
  auto appended = append_locked(q.log, line, steps);
  if (!appended) {
    report_append_failure(q.log, chain_text(appended.error()));
    return;
  }
  append_went_in(q.log);
  if (!indexed) return;
  const bool was_empty = q.rows.empty();
  q.rows.push_back(Handed{std::move(record), journaled ? q.journal_key : nullptr, journaled});
  ++q.handed;
  queued.unlock();
  if (was_empty) q.changed.notify_all();
}

// The progress a batch of handed records makes in its journal.
std::optional<JournalProgress> progress_of(const std::vector<Handed>& batch) {
  for (auto it = batch.rbegin(); it != batch.rend(); ++it)
    if (it->journal) return JournalProgress{*it->journal, it->line};
  return std::nullopt;
}

// Puts a fresh journal in the place of the current one, which is taken away
// when the writer indexed all its lines, and otherwise closed with them in it
// (its lock let go) for whoever indexes the journals next: a process that
// starts, or this writer once the store takes a batch again. The records of
// the current journal still queued go with it, unindexed here, since a line
// indexed both here and from the file would be counted twice; the writer
// counts them as written. `due` tells, under the queue's lock, whether the
// replacement is still wanted. The caller holds the writer's lock, with the
// connection when the store is open.
void replace_journal(Connection* conn, const std::function<bool()>& due) {
  auto& q = queue();
  {
    std::lock_guard lock(q.mutex);
    if (q.journal.fd < 0 || !due()) return;
  }
  auto fresh = create_journal(q.log, q.store);
  Journal old;
  bool indexed = true;  // every line of the old journal is in the store
  {
    std::lock_guard lock(q.mutex);
    if (!due()) {
      if (fresh) old = std::move(*fresh);  // not wanted after all
    } else {
      const auto key = q.journal_key;
      const std::size_t queued = q.rows.size();
      std::erase_if(q.rows, [&](const Handed& h) { return h.journal && h.journal == key; });
      q.written += queued - q.rows.size();
      indexed = q.journal.lines <= q.journal_indexed;
      if (!indexed) q.aside = true;
      old = std::exchange(q.journal, fresh ? std::move(*fresh) : Journal{});
      q.journal_key = q.journal.fd >= 0 ? std::make_shared<const std::string>(q.journal.key) : nullptr;
      q.journal_indexed = 0;
    }
  }
  if (indexed) {
    retire_journal(conn, old);
  } else {
    ::close(old.fd);
    old.fd = -1;
  }
  q.changed.notify_all();
}

// Replaces a long journal (or one that takes no more lines) once nothing
// handed over is waiting for the writer.
void renew_journal(Connection& conn) {
  auto& q = queue();
  replace_journal(&conn, [&] {
    return (q.journal.lines >= kJournalLines || q.journal.broken) && q.written >= q.handed;
  });
}

// Records the writer could not index (a store busy at the end of the
// process or past the bound on the records held for it, a batch that
// failed): those in the current journal stay there, and the journal is set
// aside for a later indexing with them (above); the others were in the log
// only, which is said.
void leave_to_journal(Connection* conn, const std::vector<Handed>& held) {
  auto& q = queue();
  std::size_t journaled = 0;
  std::string journal;
  {
    std::lock_guard lock(q.mutex);
    for (const Handed& h : held)
      if (h.journal && h.journal == q.journal_key) ++journaled;
    journal = q.journal.path.string();
  }
  if (journaled < held.size())
    log::failure(fmt::format("Unable to index {} activity records: they stay in {} only", held.size() - journaled,
                             q.log.string()));
  if (journaled == 0) return;
  log::failure(fmt::format("Unable to index {} activity records now: they stay in {}, to go into the store later "
                           "(at the next start at the latest)",
                           journaled, journal));
  replace_journal(conn, [] { return true; });
}

void writer_loop() {
  auto& q = queue();
  auto& w = writer_state();
  // The store is prepared before the first batch: created with the older
  // files imported when it has no schema yet, and tried again while another
  // process is creating it.
  auto ready = [&] {
    if (!settled_for(w, q.log)) settle(w, q.log, prepare_for_writing(q.log, q.days));
    begin_journaling(w);
    return std::get_if<Open>(&w.state);
  };
  if (q.prepare_first) {
    {
      std::lock_guard wl(w.mutex);
      (void)ready();
    }
    std::lock_guard lock(q.mutex);
    q.preparing = false;
    q.changed.notify_all();
  }
  std::vector<Handed> held;  // records waiting for a busy store, in order
  AsideRetries aside_retries;
  for (;;) {
    bool flushing = false;
    bool none_came = false;  // the writer woke for the store alone, with no record
    {
      std::unique_lock lock(q.mutex);
      const bool waiting_for_store = !held.empty() || w.queue_store.load() == WriterState::Seen::unsettled;
      if (waiting_for_store) {
        // A busy store is tried again at the next record, or after a while.
        q.changed.wait_for(lock, std::chrono::seconds(1), [&] { return !q.rows.empty() || q.flushing; });
      } else if (q.aside) {
        // What was set aside goes in once the store is free, whether or
        // not another record comes.
        q.changed.wait_for(lock, aside_retries.wait(), [&] { return !q.rows.empty() || q.flushing; });
      } else {
        q.changed.wait(lock, [&] { return !q.rows.empty(); });
        // The records of the next few milliseconds join the first one, so a
        // busy server pays one transaction per batch.
        q.changed.wait_for(lock, kBatchWindow, [&] { return q.flushing; });
      }
      none_came = held.empty() && q.rows.empty();
      for (auto& row : q.rows) held.push_back(std::move(row));
      q.rows.clear();
      flushing = q.flushing;
    }
    std::lock_guard wl(w.mutex);
    auto* open = ready();
    const bool busy = !open && std::holds_alternative<Unopened>(w.state);
    // A busy store is waited for, up to the bound on the records held for it
    // and to the end (a flush).
    const bool waits = !flushing && held.size() <= kHeldRecords;
    if (busy && waits) continue;
    bool indexed = held.empty();
    bool took = false;  // the store took a batch
    if (open && !held.empty()) {
      std::vector<Record> records;
      records.reserve(held.size());
      for (const Handed& h : held) records.push_back(h.record);
      const auto progress = progress_of(held);
      if (auto r = index_into(*open, records, q.days, progress); r) {
        indexed = took = true;
        std::lock_guard lock(q.mutex);
        if (progress && q.journal_key && *q.journal_key == progress->key) q.journal_indexed = progress->lines;
      } else if (is_busy(r.error())) {
        // A store busy past its timeout gets the batch again later.
        log::failure(fmt::format("The activity store is busy, will retry: {}", chain_text(r.error())));
        if (waits) continue;
      } else {
        report_index_failure(r.error());
      }
    }
    if (!indexed) leave_to_journal(open ? &open->connection : nullptr, held);
    {
      std::lock_guard lock(q.mutex);
      q.written += held.size();
    }
    held.clear();
    q.changed.notify_all();
    if (open) {
      if (open->connection.wal_pages() >= kWalCheckpointPages) (void)open->connection.checkpoint_passive();
      // What was left to a journal goes in once the store takes a batch,
      // or takes it when tried alone.
      if (q.aside && (took || none_came)) {
        q.aside = !recover_journals(open->connection, q.log, q.store, q.days);
        aside_retries.tried(none_came, q.aside);
      }
      renew_journal(open->connection);
    }
  }
}

// Opens a ready store at once; a store without schema is left to the writer thread.
bool open_ready_store(const fs::path& log) {
  auto store = store_path_for(log);
  std::error_code ec;
  bool exists = fs::exists(store, ec);
  auto& w = writer_state();
  if (ec) {
    log::failure(fmt::format("Unable to open the activity store: {}", ec.message()));
    std::lock_guard lock(w.mutex);
    set_state(w, log, Failed{log});
    return true;
  }
  if (!exists) return false;
  auto conn = open_activity_connection(store);
  Result<std::int64_t> version = conn ? read_activity_user_version(*conn, store) : Result<std::int64_t>(fail(conn.error()));
  if (!version && is_busy(version.error())) {
    // The writer tries again.
    log::failure(fmt::format("The activity store is busy, will retry: {}", chain_text(version.error())));
    return false;
  }
  if (!version) {
    log::failure(fmt::format("Unable to open the activity store: {}", chain_text(version.error())));
    std::lock_guard lock(w.mutex);
    set_state(w, log, Failed{log});
    return true;
  }
  if (*version != kSchemaVersion) return false;
  if (auto r = add_missing_tables(*conn); !r) {
    // The writer tries again, through the preparation.
    if (is_busy(r.error())) return false;
    log::failure(fmt::format("Unable to open the activity store: {}", chain_text(r.error())));
    std::lock_guard lock(w.mutex);
    set_state(w, log, Failed{log});
    return true;
  }
  std::lock_guard lock(w.mutex);
  set_state(w, log, Open{log, std::move(*conn)});
  return true;
}

// At the end of the process: everything handed over is written, and a
// journal whose lines are all indexed goes.
void finish_activity_records() {
  flush_activity_records();
  auto& q = queue();
  auto& w = writer_state();
  std::lock_guard wl(w.mutex);
  auto* open = std::get_if<Open>(&w.state);
  Journal journal;
  {
    std::lock_guard lock(q.mutex);
    if (q.journal.fd < 0) return;
    // What the store does not hold stays for the next start.
    if (q.journal.lines > 0 &&
        (!open || journal_count(open->connection, q.journal.key).value_or(0) < q.journal.lines))
      return;
    journal = std::exchange(q.journal, Journal{});
  }
  retire_journal(open ? &open->connection : nullptr, journal);
}

}  // namespace

void init_activity_log(const fs::path& log, std::uint16_t days) {
  static std::once_flag once;
  std::call_once(once, [&] {
    accounting::init_activity_log(log, days);
    auto& q = queue();
    q.log = log;
    q.days = days;
    auto& w = writer_state();
    {
      std::lock_guard lock(w.mutex);
      w.queue_log = log;
    }
    q.prepare_first = !open_ready_store(log);
    q.preparing = q.prepare_first;
    {
      // A ready store takes over what ended processes left before serving begins.
      std::lock_guard lock(w.mutex);
      begin_journaling(w);
    }
    // The server's signal watch, set up later, answers the signals.
    detach_without_signals(&writer_loop);
    accounting::set_activity_row_writer(&hand_over);
    std::atexit(&finish_activity_records);
  });
}

void flush_activity_records() {
  auto& q = queue();
  std::unique_lock lock(q.mutex);
  // A store being created takes over the log's records with its import.
  q.changed.wait(lock, [&] { return !q.preparing; });
  if (q.written >= q.handed) return;
  // Records held for a busy store are left to the journal now.
  q.flushing = true;
  q.changed.notify_all();
  q.changed.wait(lock, [&] { return q.written >= q.handed; });
  q.flushing = false;
}

}  // namespace wendro::activity
