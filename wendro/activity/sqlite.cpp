/*
 * Opens SQLite databases, runs SQL on them and turns SQLite failures into Errors that carry the
 * result code. Both ways of opening go through the same steps in a fixed order: the file check,
 * the creation of a missing database, then SQLite's own open. A Connection owns the handle and a
 * short list of prepared statements. A Statement borrows its Connection to read error messages and
 * a Transaction borrows it to run COMMIT or ROLLBACK, so neither may be used after the Connection
 * is gone.
 */
#include "wendro/activity/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include "wendro/core/files.hpp"

namespace wendro::activity {

namespace {
constexpr std::size_t kCacheCapacity = 16;

// SQLite opens a database and the files beside it by name and waits in that
// open for a writer when a named pipe stands there (a read-only open at once,
// a read-write one at its first read), beyond any busy timeout. So each must
// be a regular file, or nothing, before SQLite is given the name.
Status check_database_files(const std::string& path, int flags) {
  // An empty path is SQLite's private temporary database, and the other two cases live in memory,
  // so there is no named file to look at.
  if (path.empty() || path == ":memory:" || (flags & SQLITE_OPEN_MEMORY)) return {};
  if (auto ok = files::check_regular_or_absent(path, !(flags & SQLITE_OPEN_NOFOLLOW)); !ok) return ok;
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string beside = path + suffix;
    if (auto ok = files::check_regular_or_absent(beside); !ok)
      return fail(std::move(ok.error()).context(beside));
  }
  return {};
}

// SQLite makes a missing database with the umask's leave (0644 under the
// usual 022), and its journal, -wal and -shm files after it with the
// database's own mode; an empty file is an empty database to it. So a
// database this program makes is made first here, for its owner alone.
// When that fails, SQLite's own open reports why.
void create_private_database(const std::string& path, int flags) {
  // With SQLITE_OPEN_URI the path may be a "file:" URI rather than a file name, so creating a file
  // under that text could make a stray one.
  if (path.empty() || path == ":memory:" || (flags & (SQLITE_OPEN_MEMORY | SQLITE_OPEN_URI)) ||
      !(flags & SQLITE_OPEN_CREATE))
    return;
  // O_EXCL makes this fail on a file that already exists, which leaves an existing database and
  // its mode untouched.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

bool is_busy(const Error& error) {
  // The detail is looked up in the error chain, so added context does not hide it. Extended codes
  // match too: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
  auto* failure = error.find_detail<SqliteFailure>();
  return failure && failure->primary() == SQLITE_BUSY;
}

bool is_disk_failure(const Error& error) {
  auto* failure = error.find_detail<SqliteFailure>();
  return failure && (failure->primary() == SQLITE_FULL || failure->primary() == SQLITE_IOERR);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), wal_pages_(std::move(other.wal_pages_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before wal_pages_ is replaced, because the hook set by
    // defer_checkpoints() holds a pointer to that integer.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    wal_pages_ = std::move(other.wal_pages_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Cached statements are finalized before the handle is closed. sqlite3_close_v2 also accepts
  // statements still owned by callers, and frees the connection once the last of them is
  // finalized.
  cache_.clear();
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Connection> Connection::open(const std::string& path) {
  Connection conn;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (auto ok = check_database_files(path, flags); !ok)
    return fail(Error(fmt::format("Failed to open {}", path)).caused_by(ok.error()));
  create_private_database(path, flags);
  int rc = sqlite3_open_v2(path.c_str(), &conn.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails; it holds the message, and the
    // destructor of `conn` closes it. Without a handle the text comes from the code alone.
    Error cause = conn.db_ ? conn.error(rc) : Error(sqlite3_errstr(rc)).with_detail(SqliteFailure(rc));
    return fail(Error(fmt::format("Failed to open {}", path)).caused_by(cause));
  }
  sqlite3_extended_result_codes(conn.db_, 1);
  sqlite3_busy_timeout(conn.db_, kBusyTimeoutMs);
  if (auto r = conn.exec("PRAGMA foreign_keys=ON"); !r) return fail(r.error());
  return conn;
}

Result<Connection> Connection::open_with_flags(const std::string& path, int flags) {
  if (auto ok = check_database_files(path, flags); !ok) return fail(std::move(ok.error()));
  create_private_database(path, flags);
  Connection conn;
  int rc = sqlite3_open_v2(path.c_str(), &conn.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error cause = conn.db_ ? conn.error(rc) : Error(sqlite3_errstr(rc)).with_detail(SqliteFailure(rc));
    return fail(cause);
  }
  sqlite3_extended_result_codes(conn.db_, 1);
  sqlite3_busy_timeout(conn.db_, kBusyTimeoutMs);
  return conn;
}

// sqlite3_errmsg describes the most recent call on the connection, so this must run before another
// call replaces the message.
Error Connection::error(int code) const {
  std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  return Error(std::move(message)).with_detail(SqliteFailure(code));
}

Status Connection::exec(const std::string& sql) {
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Result<Statement> Connection::prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled, since the tail pointer is not asked for. An
  // empty text or a lone comment gives SQLITE_OK with a null statement, and the failure then
  // appears at step().
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(error(rc));
  return Statement(this, stmt);
}

Result<Statement*> Connection::cached(const std::string& sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      // splice moves the node to the front without copying it. The reset that follows ends
      // whatever an earlier user of the same text was still reading, as both share this one
      // statement.
      cache_.splice(cache_.begin(), cache_, it);
      cache_.front().second->reset();
      return cache_.front().second.get();
    }
  }
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  cache_.emplace_front(sql, std::make_unique<Statement>(std::move(*stmt)));
  // The 17th distinct text drops the least recently used one, so a pointer returned earlier is
  // valid only until its statement is pushed out.
  if (cache_.size() > kCacheCapacity) cache_.pop_back();
  return cache_.front().second.get();
}

Result<std::int64_t> Connection::pragma_int(std::string_view name) {
  auto stmt = prepare(fmt::format("PRAGMA {}", name));
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // An answer without a row gives 0, which a caller cannot tell from a stored 0.
  return *row ? stmt->column_int(0) : 0;
}

Result<std::string> Connection::pragma_text(std::string_view name, std::string_view value) {
  auto stmt = prepare(fmt::format("PRAGMA {}={}", name, value));
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row ? stmt->column_text(0) : std::string();
}

Status Connection::checkpoint_truncate() {
  // TRUNCATE would otherwise wait through the busy handler. The timeout is put back before the
  // result is looked at, so a failed checkpoint does not leave the connection without one.
  sqlite3_busy_timeout(db_, 0);
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Status Connection::checkpoint_passive() {
  // SQLITE_OK also covers a log that was copied only in part, because the frame counts are not
  // asked for.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

void Connection::defer_checkpoints() {
  // The count lives on the heap so that its address stays the same when the Connection is moved. A
  // second call keeps the count it has.
  if (!wal_pages_) wal_pages_ = std::make_unique<int>(0);
  // SQLite's automatic checkpoint is itself a WAL hook and a connection has just one, so setting
  // this replaces it. Setting wal_autocheckpoint afterwards would in turn replace this hook and
  // stop the counting.
  sqlite3_wal_hook(
      db_,
      [](void* pages, sqlite3*, const char*, int in_log) {
        *static_cast<int*>(pages) = in_log;
        // Any other code would be reported as the result of the statement that committed.
        return SQLITE_OK;
      },
      wal_pages_.get());
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::reset() {
  // The return value only repeats the failure of the last step, so it is dropped. Bindings survive
  // a reset, hence the separate clear; a parameter not bound again then reads as NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

namespace {
Status bound(Connection* conn, int rc) {
  if (rc != SQLITE_OK) return fail(conn->error(rc));
  return {};
}
}  // namespace

Status Statement::bind(int index, std::int64_t value) { return bound(conn_, sqlite3_bind_int64(stmt_, index, value)); }
Status Statement::bind(int index, double value) { return bound(conn_, sqlite3_bind_double(stmt_, index, value)); }
Status Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call. A view
  // whose data pointer is null binds NULL, not an empty text.
  return bound(conn_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind_null(int index) { return bound(conn_, sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, while the message still belongs to the failed step. After
  // the reset the statement can be run again with its bindings kept.
  Error err = conn_->error(rc);
  sqlite3_reset(stmt_);
  return fail(std::move(err));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string Statement::column_text(int column) const {
  // The text is fetched before its byte count, since fetching may convert the value and change its
  // length. NULL comes back as an empty string; column_is_null() tells the two apart.
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

Result<Transaction> Transaction::begin(Connection& conn, bool immediate) {
  // An immediate transaction takes the write lock here, so a busy database is reported at the
  // start. A deferred one takes no lock until its first statement needs it.
  if (auto r = conn.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !r) return fail(r.error());
  return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!conn_) return {};
  auto r = conn_->exec("COMMIT");
  // A failed COMMIT keeps conn_, so the caller may try again, and otherwise the destructor rolls
  // back.
  if (!r) return r;
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  // conn_ is cleared first so that ROLLBACK is sent once at most. Its result is ignored because
  // SQLite may already have ended the transaction after an error.
  if (conn_) (void)std::exchange(conn_, nullptr)->exec("ROLLBACK");
}

}  // namespace wendro::activity
