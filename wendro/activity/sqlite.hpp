#pragma once
// One small RAII wrapper over the SQLite C API: a connection that owns its
// prepared statements (a cache of the 16 most recent texts), statements that
// bind every value, and errors that keep SQLite's result code.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wendro/core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wendro::activity {

// How long every connection waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;

// The SQLite result code behind a failure.
struct SqliteFailure : ErrorDetail {
  explicit SqliteFailure(int code) : code(code) {}
  int code;
  // The primary result code (the extended code's low byte).
  int primary() const { return code & 0xff; }
};

// Whether an error chain holds a SQLite failure whose primary code is BUSY.
bool is_busy(const Error& error);
// Whether it holds one of a full disk or a failed read or write (FULL, IOERR).
bool is_disk_failure(const Error& error);

class Statement;

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Both opens refuse at once, without waiting, a database whose file, or
  // whose journal, write-ahead log or shared-memory file beside it, is
  // something other than a regular file (a named pipe, a device, a folder):
  // "not a regular file", after the name of the file beside when it is one.
  //
  // Opens (creating when missing) a read-write connection with no internal
  // mutex, a busy timeout of 5,000 ms and foreign keys on; a failure is
  // "Failed to open {path}" over its cause.
  static Result<Connection> open(const std::string& path);
  // Opens with exactly these SQLite open flags (no pragmas run), with the
  // same busy timeout; the error is SQLite's own message.
  static Result<Connection> open_with_flags(const std::string& path, int flags);

  bool is_open() const { return db_ != nullptr; }

  // Runs one or more statements without parameters.
  Status exec(const std::string& sql);
  // A statement from the cache of the 16 most recently used texts.
  Result<Statement*> cached(const std::string& sql);
  // A statement prepared afresh, owned by the caller.
  Result<Statement> prepare(const std::string& sql);

  // Runs a PRAGMA statement that answers one integer or text row.
  Result<std::int64_t> pragma_int(std::string_view name);
  Result<std::string> pragma_text(std::string_view name, std::string_view value);

  // Copies the whole write-ahead log into the database and empties its file;
  // fails at once, without waiting, while another connection is in the way.
  Status checkpoint_truncate();
  // Copies into the database what of the write-ahead log no reader still
  // needs, without waiting; the log's file stays as it is.
  Status checkpoint_passive();
  // Leaves the checkpoints to the caller: a commit on this connection no
  // longer runs one, and wal_pages() tells how many pages the write-ahead
  // log held after the last commit.
  void defer_checkpoints();
  int wal_pages() const { return wal_pages_ ? *wal_pages_ : 0; }

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // The failure of the last call on this connection, with its result code.
  Error error(int code) const;

  sqlite3* raw() const { return db_; }

 private:
  void close();
  sqlite3* db_ = nullptr;
  std::list<std::pair<std::string, std::unique_ptr<Statement>>> cache_;
  std::unique_ptr<int> wal_pages_;  // kept where the commit hook finds it
};

class Statement {
 public:
  Statement() = default;
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement and clears its bindings.
  void reset();
  // Binds parameter `index` (from 1).
  Status bind(int index, std::int64_t value);
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind_null(int index);
  Status bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
  }

  // Steps once: true when a row is available, false when done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();

  int column_count() const;
  bool column_is_null(int column) const;
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;

 private:
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Binds the values in order from parameter 1 and runs the statement.
template <typename... Args>
Status run(Statement& stmt, const Args&... args) {
  stmt.reset();
  int index = 0;
  Status status;
  ((status = status ? stmt.bind(++index, args) : status), ...);
  if (!status) return status;
  return stmt.run();
}

// Runs "BEGIN IMMEDIATE"/"BEGIN" and rolls back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, bool immediate);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace wendro::activity
