#pragma once
// The activity store `activity.sqlite` beside the activity log: its schema,
// its version, the pruning of its timeline, and its preparation (creation
// with the one-time import of the older files).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "wendro/activity/sqlite.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/result.hpp"

namespace wendro::activity {

inline constexpr std::int64_t kSchemaVersion = 1;

// The metadata key of the store's name: a random one given when the store is
// created (or, for a store made by an earlier release, by the first writer
// that opens it), written at the head of the journals of records waiting for
// it, so that a journal written for a store that is gone is known.
inline constexpr std::string_view kStoreNameKey = "store";

// The bound of the store's write-ahead log: it is checkpointed once it holds
// this many pages (about 4 MiB of the default 4 KiB pages; by the writer
// thread where the process has one, by the committing connection elsewhere),
// and a file grown past the limit (a reader kept the log from starting over)
// is cut back to it, so that on a small disk the log does not keep the room
// the session records need. A write that failed on the disk empties it.
inline constexpr int kWalCheckpointPages = 1000;
inline constexpr std::int64_t kWalSizeLimit = 8 * 1024 * 1024;

// The store and the older day-totals file lie beside the activity log.
std::filesystem::path store_path_for(const std::filesystem::path& log_path);
std::filesystem::path day_totals_path_for(const std::filesystem::path& log_path);

// The lock file beside the log (`activity.jsonl.lock`), taken: every
// process holds it across a cut of the log and an append, and a store's
// creation across its import of the log. A failure names the lock file.
Result<files::LockFile> lock_activity_log(const std::filesystem::path& log_path);

// The whole schema, run as one batch when the store is created.
extern const char* const kActivitySchema;

// Tables added after the schema's version 1, which a store made by an
// earlier release lacks: the record writer adds them in place when it opens
// such a store, and the version stays, since an earlier release reads and
// writes the other tables as before and never these. Readers ask whether
// they are there.
Status add_missing_tables(Connection& conn);
// Whether the store has the table (one that an earlier release's store may lack).
Result<bool> has_table(Connection& conn, std::string_view name);

// A connection with the write-ahead log's bound set.
Result<Connection> open_activity_connection(const std::filesystem::path& path);
// 0 or 1; any other value is refused with the "Update Wendro." message.
Result<std::int64_t> read_activity_user_version(Connection& conn, const std::filesystem::path& store_path);
Status write_schema_version(Connection& conn);
Status mark_activity_imported(Connection& conn);

// A UTC calendar day as "YYYY-MM-DD".
std::string day_text(std::chrono::year_month_day day);
std::chrono::year_month_day utc_today();

// Deletes non-permanent timeline rows older than `days` calendar days
// including today, at most once per day and retention. Runs in the caller's
// transaction.
Status prune_activity_timeline(Connection& conn, std::chrono::year_month_day today, std::uint16_t days);

// Whether anything has ever been recorded, for any day.
Result<bool> activity_day_recorded(Connection& conn);

struct Pruning {
  std::chrono::year_month_day today;
  std::uint16_t days = 0;
};

// Opens the store beside the log; creates its schema and imports the older
// files once, in one immediate transaction, when it has none.
Result<Connection> prepare_activity_store(const std::filesystem::path& log_path, std::optional<Pruning> pruning);

struct ActivityStore {
  std::filesystem::path log_path;
  Connection connection;
};

// The read side: preparation without pruning.
Result<ActivityStore> open_activity_store(const std::filesystem::path& log_path);

}  // namespace wendro::activity
