#include "wendro/activity/writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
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

namespace wendro::activity {

namespace fs = std::filesystem;

namespace {

// The process-wide writer state: no connection yet, an open one, or a log
// path whose store could not be opened.
struct Unopened {};
struct Open {
  fs::path log;
  Connection connection;
};
struct Failed {
  fs::path log;
};

struct WriterState {
  std::mutex mutex;
  std::variant<Unopened, Open, Failed> state;
};

WriterState& writer_state() {
  static auto* state = new WriterState();  // lives to the very end of the process
  return *state;
}

std::string chain_text(const Error& error) { return error.to_string(); }

// Moves the state after a preparation of the store for `log`.
void settle(WriterState& w, const fs::path& log, Result<Connection> prepared) {
  if (prepared) {
    w.state = Open{log, std::move(*prepared)};
  } else if (is_busy(prepared.error())) {
    log::failure(fmt::format("The activity store is busy, will retry: {}", chain_text(prepared.error())));
    w.state = Unopened{};
  } else {
    log::failure(fmt::format("Unable to open the activity store: {}", chain_text(prepared.error())));
    w.state = Failed{log};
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

// Indexes the records in one transaction with a savepoint per record: a
// record that fails rolls back alone.
void index_records(Connection& conn, std::span<const Record> records, std::uint16_t days) {
  auto report = [](const Error& error) {
    log::failure(fmt::format("Unable to index the activity record: {}", chain_text(error)));
  };
  auto today = utc_today();
  auto tx = Transaction::begin(conn, false);
  if (!tx) return report(tx.error());
  for (const auto& record : records) {
    if (auto r = conn.exec("SAVEPOINT record"); !r) return report(r.error());
    if (auto r = index_record(conn, record, days, today); !r) {
      report(r.error());
      if (auto back = conn.exec("ROLLBACK TO record"); !back) return report(back.error());
    }
    if (auto r = conn.exec("RELEASE record"); !r) return report(r.error());
  }
  if (auto r = prune_activity_timeline(conn, today, days); !r) return report(r.error());
  if (auto r = tx->commit(); !r) report(r.error());
}

Status append_line(const fs::path& log, std::string_view line) {
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  Status written = files::write_all(fd, line);
  if (::close(fd) != 0 && written) return fail(errno_text(errno));
  return written;
}

// Keeps the lines after the middle of an over-long log. The cut is found on
// the bytes actually read; the kept half replaces the log by a rename, so a
// crash leaves either the old or the new log.
Status cap_log(const fs::path& log) {
  struct stat st{};
  if (::stat(log.c_str(), &st) != 0) return {};
  if (static_cast<std::uint64_t>(st.st_size) <= kActivityLogCap) return {};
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

}  // namespace

Result<fs::path> activity_log_path() {
  auto dir = config::data_dir();
  if (!dir) return fail(dir.error());
  return *dir / "activity.jsonl";
}

Status append_to_log(const fs::path& log, std::string_view line) {
  // Every process takes the lock file across the cap and the append, so no
  // line appended by another process falls between the read and the rename.
  auto lock = files::LockFile::acquire(fs::path(log).concat(".lock"));
  if (!lock) return fail(lock.error());
  if (auto r = cap_log(log); !r) return r;
  return append_line(log, line);
}

namespace {

enum class WhenBusy { log_only, hold };

// Appends the records to the log and indexes them. With WhenBusy::hold, a
// store that another process is creating leaves the records unwritten (the
// answer is false) so that they are not appended after that process's
// import has read the log.
bool write_records(const fs::path& log, std::uint16_t days, std::span<const Record> records, WhenBusy when_busy) {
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
  if (!settled_for(w, log)) {
    auto prepared = prepare_activity_store(log, Pruning{utc_today(), days});
    if (!prepared && is_busy(prepared.error()) && when_busy == WhenBusy::hold) return false;
    settle(w, log, std::move(prepared));
  }
  if (kept.empty()) return true;
  if (auto r = append_to_log(log, lines); !r) {
    log::failure(fmt::format("Unable to append to {}: {}", log.string(), chain_text(r.error())));
    return true;
  }
  if (auto* open = std::get_if<Open>(&w.state)) index_records(open->connection, kept, days);
  return true;
}

}  // namespace

void write_activity_record(const fs::path& log, std::uint16_t days, const Record& record) {
  write_records(log, days, std::span<const Record>(&record, 1), WhenBusy::log_only);
}

void write_activity_records(const fs::path& log, std::uint16_t days, std::span<const Record> records) {
  write_records(log, days, records, WhenBusy::log_only);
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
  return out;
}

namespace {

// The queue that hook-path callers hand their records to, and its one writer
// thread. It lives to the end of the process.
// At most this many records wait for a store that another process is
// creating; past it they go to the log only.
constexpr std::size_t kHeldRecords = 10000;
// How long the writer lets records gather after the first one of a batch.
constexpr auto kBatchWindow = std::chrono::milliseconds(5);

struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<accounting::ActivityRow> rows;
  std::uint64_t handed = 0;
  std::uint64_t written = 0;
  bool flushing = false;
  fs::path log;
  std::uint16_t days = 0;
  bool prepare_first = false;
};

Queue& queue() {
  static auto* q = new Queue();
  return *q;
}

void writer_loop() {
  auto& q = queue();
  if (q.prepare_first) {
    // The store has no schema yet: it is created and the older files are
    // imported before the first record is appended.
    auto& w = writer_state();
    std::lock_guard wl(w.mutex);
    if (!settled_for(w, q.log)) settle(w, q.log, prepare_activity_store(q.log, Pruning{utc_today(), q.days}));
  }
  std::vector<Record> held;  // records waiting for a busy store, in order
  for (;;) {
    bool flushing = false;
    {
      std::unique_lock lock(q.mutex);
      if (held.empty()) {
        q.changed.wait(lock, [&] { return !q.rows.empty(); });
        // The records of the next few milliseconds join the first one, so a
        // busy server pays one append and one transaction per batch.
        q.changed.wait_for(lock, kBatchWindow, [&] { return q.flushing; });
      } else {
        // A busy store is tried again at the next record, or after a while.
        q.changed.wait_for(lock, std::chrono::seconds(1), [&] { return !q.rows.empty() || q.flushing; });
      }
      for (const auto& row : q.rows) held.push_back(record_of(row));
      q.rows.clear();
      flushing = q.flushing;
    }
    auto when_busy = flushing || held.size() > kHeldRecords ? WhenBusy::log_only : WhenBusy::hold;
    if (!write_records(q.log, q.days, held, when_busy)) continue;
    {
      std::lock_guard lock(q.mutex);
      q.written += held.size();
    }
    held.clear();
    q.changed.notify_all();
  }
}

// The hook thread's part: a push under the queue's lock, and a wake-up only
// when the writer may be waiting for a first record.
void enqueue(accounting::ActivityRow row) {
  auto& q = queue();
  bool was_empty = false;
  {
    std::lock_guard lock(q.mutex);
    was_empty = q.rows.empty();
    q.rows.push_back(std::move(row));
    ++q.handed;
  }
  if (was_empty) q.changed.notify_all();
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
    w.state = Failed{log};
    return true;
  }
  if (!exists) return false;
  auto conn = open_activity_connection(store);
  Result<std::int64_t> version = conn ? read_activity_user_version(*conn, store) : Result<std::int64_t>(fail(conn.error()));
  if (!version) {
    log::failure(fmt::format("Unable to open the activity store: {}", chain_text(version.error())));
    std::lock_guard lock(w.mutex);
    w.state = Failed{log};
    return true;
  }
  if (*version != kSchemaVersion) return false;
  std::lock_guard lock(w.mutex);
  w.state = Open{log, std::move(*conn)};
  return true;
}

}  // namespace

void init_activity_log(const fs::path& log, std::uint16_t days) {
  static std::once_flag once;
  std::call_once(once, [&] {
    accounting::init_activity_log(log, days);
    auto& q = queue();
    q.log = log;
    q.days = days;
    q.prepare_first = !open_ready_store(log);
    // The writer thread takes no signals: the server's signal watch, set up
    // later, is the one that answers them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread(writer_loop).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    accounting::set_activity_row_writer(&enqueue);
    std::atexit(&flush_activity_records);
  });
}

void flush_activity_records() {
  auto& q = queue();
  std::unique_lock lock(q.mutex);
  if (q.written >= q.handed) return;
  // Records held for a busy store go to the log now.
  q.flushing = true;
  q.changed.notify_all();
  q.changed.wait(lock, [&] { return q.written >= q.handed; });
  q.flushing = false;
}

}  // namespace wendro::activity
