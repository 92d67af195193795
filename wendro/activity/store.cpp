/*
 * Opens the SQLite store beside the activity log, builds it on first use and prunes its timeline.
 * The database's user_version steers the opening: kSchemaVersion means ready, and 0 means that
 * prepare_activity_store has to create the tables, import the older files and set the version in
 * one transaction. Several processes may try this at once, so the version is read again after each
 * wait and under the write lock. The helpers that take a Connection begin no transaction, so their
 * writes stand or fall with the caller's.
 */
#include "wendro/activity/store.hpp"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "wendro/activity/import.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/random.hpp"

namespace wendro::activity {

// The files beside the log are where the log is now (the data folder may
// have moved since the process took the log's path).
std::filesystem::path store_path_for(const std::filesystem::path& log_path) {
  return config::current_place(log_path).parent_path() / "activity.sqlite";
}

std::filesystem::path day_totals_path_for(const std::filesystem::path& log_path) {
  return config::current_place(log_path).parent_path() / "activity-days.jsonl";
}

Result<files::LockFile> lock_activity_log(const std::filesystem::path& log_path) {
  const auto path = config::current_place(log_path).concat(".lock");
  auto lock = files::LockFile::acquire(path);
  if (!lock) return fail(std::move(lock.error()).context(fmt::format("cannot take the lock file {}", path.string())));
  return std::move(**lock);
}

// The contributions view turns each owned call and condense outcome of the timeline into one row
// of amounts, with 0 where a column does not apply. Its mark is the latest model mark of the same
// owner and day at or before the row: with marks at 09:00 and 11:00, a row at 10:30 gets 09:00.
// `IS NOT 'condense'` also counts a call without a name as other, where `!=` would yield null and
// drop its cost. A partial index serves only queries whose condition implies its own, as the
// pruning's `permanent=0` does.
const char* const kActivitySchema = R"sql(
CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE imported_days (day TEXT PRIMARY KEY, totals TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE clients (owner TEXT PRIMARY KEY, client TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE model_marks (day TEXT, owner TEXT, at TEXT, model TEXT,
  PRIMARY KEY (day, owner, at, model)) WITHOUT ROWID;
CREATE INDEX model_history ON model_marks (owner, day, at, model);
CREATE TABLE model_parts (day TEXT, owner TEXT, mark TEXT, condensed INTEGER, saved INTEGER,
  avoided INTEGER, shortening REAL, other REAL, unknown_cost INTEGER, samples INTEGER,
  PRIMARY KEY (day, owner, mark)) WITHOUT ROWID;
CREATE TABLE session_counts (day TEXT, session TEXT, first TEXT, last TEXT, client TEXT,
  client_seq INTEGER, version TEXT, model TEXT, model_seq INTEGER, project TEXT,
  project_seq INTEGER, event_project INTEGER, turns INTEGER, pass INTEGER, gaps INTEGER,
  unsettled INTEGER, indeterminate INTEGER, sent_back INTEGER, fixed INTEGER, stopped INTEGER,
  missed INTEGER, cost REAL, errors INTEGER, PRIMARY KEY (day, session)) WITHOUT ROWID;
CREATE TABLE given_keys (day TEXT, owner TEXT, kind TEXT, key TEXT,
  PRIMARY KEY (day, owner, kind, key)) WITHOUT ROWID;
CREATE TABLE events (day TEXT, owner TEXT, has_owner INTEGER, client TEXT, name TEXT,
  n INTEGER, errors INTEGER, PRIMARY KEY (day, owner, has_owner, client, name)) WITHOUT ROWID;
CREATE TABLE calls (day TEXT, owner TEXT, has_owner INTEGER, purpose TEXT, n INTEGER,
  tokens_in INTEGER, tokens_out INTEGER, reasoning_tokens INTEGER, cost REAL, waited INTEGER,
  PRIMARY KEY (day, owner, has_owner, purpose)) WITHOUT ROWID;
CREATE TABLE outcomes (day TEXT, owner TEXT, mechanic TEXT, outcome TEXT, n INTEGER,
  PRIMARY KEY (day, owner, mechanic, outcome)) WITHOUT ROWID;
CREATE TABLE latency (day TEXT, kind TEXT, name TEXT, bucket INTEGER, n INTEGER,
  errors INTEGER, cost REAL, max_ms INTEGER, PRIMARY KEY (day, kind, name, bucket)) WITHOUT ROWID;
CREATE TABLE skipped_checks (day TEXT, owner TEXT, event TEXT, n INTEGER,
  PRIMARY KEY (day, owner, event)) WITHOUT ROWID;
CREATE TABLE partial_checks (day TEXT, owner TEXT, event TEXT, n INTEGER,
  PRIMARY KEY (day, owner, event)) WITHOUT ROWID;
CREATE TABLE timeline (id INTEGER PRIMARY KEY AUTOINCREMENT, day TEXT NOT NULL, at TEXT NOT NULL,
  owner TEXT, kind TEXT NOT NULL, permanent INTEGER NOT NULL, name TEXT, detail TEXT,
  message TEXT, items TEXT, tools TEXT, model TEXT, ms INTEGER, tokens_in INTEGER,
  tokens_out INTEGER, reasoning_tokens INTEGER, cost REAL, waited INTEGER, n INTEGER);
CREATE INDEX timeline_session ON timeline (owner, at, id);
CREATE INDEX timeline_model_day ON timeline (day, owner, kind, at);
CREATE INDEX timeline_expiry ON timeline (day) WHERE permanent = 0;
CREATE INDEX timeline_misses ON timeline (day, id) WHERE kind = 'missed';
CREATE INDEX timeline_errors ON timeline (day, id)
  WHERE kind IN ('event', 'call') AND message IS NOT NULL;
CREATE VIEW contributions AS SELECT t.id AS id, t.day AS day, t.at AS at, t.owner AS owner,
  COALESCE((SELECT MAX(m.at) FROM model_marks m
            WHERE m.day = t.day AND m.owner = t.owner AND m.at <= t.at), '') AS mark,
  CASE WHEN t.kind = 'outcome' AND t.detail = 'condensed' THEN t.n ELSE 0 END AS condensed,
  CASE WHEN t.kind = 'outcome' AND t.detail = 'saved_tokens' THEN t.n ELSE 0 END AS saved,
  CASE WHEN t.kind = 'outcome' AND t.detail = 'resent_avoided' THEN t.n ELSE 0 END AS avoided,
  CASE WHEN t.kind = 'call' AND t.name = 'condense' THEN t.cost ELSE 0 END AS shortening,
  CASE WHEN t.kind = 'call' AND t.name IS NOT 'condense' THEN t.cost ELSE 0 END AS other,
  CASE WHEN t.kind = 'call' AND t.name = 'evaluate' THEN 1 ELSE 0 END AS unknown_cost
FROM timeline t
WHERE t.owner IS NOT NULL AND (t.kind = 'call' OR (t.kind = 'outcome' AND t.name = 'condense'));
)sql";

namespace {

// The store file and its WAL companions are the user's alone.
void restrict_store_files(const std::filesystem::path& store) {
  // The WAL companions may not exist yet; chmod then changes nothing, which is why the preparation
  // calls this again after the switch to WAL.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string path = store.string() + suffix;
    ::chmod(path.c_str(), 0600);
  }
}

}  // namespace

Result<bool> has_table(Connection& conn, std::string_view name) {
  auto stmt = conn.cached("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
  if (!stmt) return fail(stmt.error());
  if (auto r = (*stmt)->bind(1, std::string(name)); !r) return fail(r.error());
  auto row = (*stmt)->step();
  if (!row) return fail(row.error());
  // The answer is taken before the reset, which ends the read: a cached statement left on its row
  // would keep a read transaction open.
  const bool there = *row && (*stmt)->column_int(0) > 0;
  (*stmt)->reset();
  return there;
}

// A table that is there is left alone, so repeated calls change nothing. The columns have to match
// those in kActivitySchema, from which a new store gets the same tables.
Status add_missing_tables(Connection& conn) {
  // The per-day counts of checks, by event, that later releases added.
  for (std::string_view table : {std::string_view("skipped_checks"), std::string_view("partial_checks")}) {
    auto there = has_table(conn, table);
    if (!there) return fail(there.error());
    if (*there) continue;
    // IF NOT EXISTS covers another process that adds the table between the check and this
    // statement.
    if (auto r = conn.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (day TEXT, owner TEXT, event TEXT, n INTEGER,\n"
                                       "  PRIMARY KEY (day, owner, event)) WITHOUT ROWID",
                                       table));
        !r)
      return r;
  }
  return {};
}

Result<Connection> open_activity_connection(const std::filesystem::path& path) {
  auto conn = Connection::open(path.string());
  if (!conn) return conn;
  // SQLite keeps both settings per connection and not in the file, so each new connection has to
  // set them again.
  if (auto r = conn->exec(fmt::format("PRAGMA journal_size_limit={};PRAGMA wal_autocheckpoint={}", kWalSizeLimit,
                                      kWalCheckpointPages));
      !r)
    return fail(r.error());
  return conn;
}

// SQLite gives a new database file the version 0, so 0 stands for a store still to be built. With
// kSchemaVersion at 1, a store marked 2 is refused before anything is written to it.
Result<std::int64_t> read_activity_user_version(Connection& conn, const std::filesystem::path& store_path) {
  auto version = conn.pragma_int("user_version");
  if (!version) return fail(version.error());
  if (*version != 0 && *version != kSchemaVersion) {
    return fail(fmt::format("{} has schema version {}, but this release reads version {}. Update Wendro.",
                            store_path.string(), *version, kSchemaVersion));
  }
  return *version;
}

// user_version lies in the database header and takes part in the transaction, so a rollback also
// takes back the version.
Status write_schema_version(Connection& conn) { return conn.exec(fmt::format("PRAGMA user_version={}", kSchemaVersion)); }

Status mark_activity_imported(Connection& conn) { return conn.exec("INSERT INTO metadata VALUES ('imported','1')"); }

// The zero padding makes text order equal date order, on which the SQL comparisons of days rely:
// "2025-03-09" sorts before "2025-03-10", while "2025-3-9" would sort after "2025-3-10".
std::string day_text(std::chrono::year_month_day day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::chrono::year_month_day utc_today() {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
}

Status prune_activity_timeline(Connection& conn, std::chrono::year_month_day today, std::uint16_t days) {
  // This upsert is also the gate: it changes a row only when there is no mark yet, the mark is of
  // an earlier day, or the retention differs from the last one. After a pruning on 2025-03-10 with
  // 30 days, a second call that day with 30 changes nothing and returns below, while one with 14
  // goes on. `IS NOT` also lets a missing retention count as different.
  auto mark = conn.cached(
      "INSERT INTO metadata VALUES ('pruned',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value\n"
      "\t\t WHERE metadata.value<excluded.value\n"
      "\t\t OR (SELECT value FROM metadata WHERE key='pruned_timeline_days') IS NOT ?2");
  if (!mark) return fail(mark.error());
  std::string days_text = std::to_string(days);
  if (auto r = run(**mark, day_text(today), days_text); !r) return r;
  if (conn.changes() == 0) return {};
  // With 0 the start would be tomorrow and today's rows would go too. The mark is already written
  // here, so on failure the caller has to roll back.
  if (days == 0) return fail("timeline start date");
  // Today counts as one of the days: for 2025-03-10 and 7 days the start is 2025-03-04, and rows
  // of 2025-03-03 and before are deleted.
  auto start = std::chrono::year_month_day(std::chrono::sys_days(today) - std::chrono::days(days - 1));
  if (!start.ok()) return fail("timeline start date");
  auto remove = conn.cached("DELETE FROM timeline WHERE permanent=0 AND day<?");
  if (!remove) return fail(remove.error());
  if (auto r = run(**remove, day_text(start)); !r) return r;
  // The gate above compares with the retention of the previous pruning, so the new one is stored
  // only after it has been applied.
  auto keep = conn.cached(
      "INSERT INTO metadata VALUES ('pruned_timeline_days',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!keep) return fail(keep.error());
  return run(**keep, days_text);
}

Result<bool> activity_day_recorded(Connection& conn) {
  // A row in either table is enough, and EXISTS stops at the first match instead of counting them.
  auto stmt = conn.cached(
      "SELECT EXISTS(SELECT 1 FROM session_counts WHERE day!='') OR EXISTS(SELECT 1 FROM imported_days)");
  if (!stmt) return fail(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return fail(row.error());
  bool recorded = *row && (*stmt)->column_int(0) != 0;
  (*stmt)->reset();
  return recorded;
}

Result<Connection> prepare_activity_store(const std::filesystem::path& given, std::optional<Pruning> pruning) {
  const std::filesystem::path log_path = config::current_place(given);
  auto store = store_path_for(log_path);
  auto conn = open_activity_connection(store);
  if (!conn) return fail(conn.error());
  restrict_store_files(store);
  auto version = read_activity_user_version(*conn, store);
  if (!version) return fail(version.error());
  if (*version == kSchemaVersion) return conn;
  // Switching to WAL takes an exclusive lock without waiting for another
  // opener of a new store; it is tried again for as long as a lock is waited
  // for, and a store that meanwhile got its schema is ready.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    // SQLite cannot switch to WAL inside a transaction, so this comes before the one below. The
    // mode is kept in the file, so a finished store returns above without it.
    auto mode = conn->pragma_text("journal_mode", "WAL");
    if (mode) break;
    // Only a lock held by others is worth another try; other errors, or a lock that outlasts the
    // deadline, end the opening.
    if (!is_busy(mode.error()) || std::chrono::steady_clock::now() >= deadline) return fail(mode.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    version = read_activity_user_version(*conn, store);
    if (!version) return fail(version.error());
    if (*version == kSchemaVersion) return conn;
  }
  restrict_store_files(store);
  // The write lock is taken at the start, so of several processes that saw version 0 only one
  // builds at a time.
  auto tx = Transaction::begin(*conn, true);
  if (!tx) return fail(tx.error());
  // Another process may have finished the store while this one waited for the lock; creating the
  // tables again would then fail.
  version = read_activity_user_version(*conn, store);
  if (!version) return fail(version.error());
  if (*version == kSchemaVersion) {
    tx->rollback();
    return conn;
  }
  // The log's lock file is held from the import's read of the log to the
  // commit: a line appended meanwhile waits, and then finds the schema in
  // place, so its writer knows that no import took it.
  auto log_lock = lock_activity_log(log_path);
  if (!log_lock) return fail(log_lock.error());
  if (auto r = conn->exec(kActivitySchema); !r) return fail(r.error());
  auto skipped = import_activity_files(*conn, log_path, day_totals_path_for(log_path));
  if (!skipped) return fail(skipped.error());
  // Imported rows past the retention go before the commit, so other connections never see them.
  if (pruning) {
    if (auto r = prune_activity_timeline(*conn, utc_today(), pruning->days); !r) return fail(r.error());
  }
  if (auto r = mark_activity_imported(*conn); !r) return fail(r.error());
  // Named with its schema: a process that finds it made by another one
  // journals its records for it from the first.
  auto name = conn->cached("INSERT INTO metadata VALUES (?,?)");
  if (!name) return fail(name.error());
  if (auto r = run(**name, kStoreNameKey, random::uuid_v4()); !r) return fail(r.error());
  // The version commits together with the tables and the imported rows, so other connections see
  // either 0 or a complete store.
  if (auto r = write_schema_version(*conn); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  // Reported only after the commit: an import that was rolled back runs again at the next opening
  // and would report the same lines twice.
  report_skipped_lines(*skipped, log_path, day_totals_path_for(log_path));
  return conn;
}

Result<ActivityStore> open_activity_store(const std::filesystem::path& log_path) {
  auto conn = prepare_activity_store(log_path, std::nullopt);
  if (!conn) return fail(conn.error());
  // The log path is kept as given and not as resolved during the preparation, so store_path_for
  // and the like can still follow a later move.
  return ActivityStore{log_path, std::move(*conn)};
}

}  // namespace wendro::activity
