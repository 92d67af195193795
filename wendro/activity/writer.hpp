#pragma once
// The activity record writer: each record is appended as one line to the
// capped activity log `activity.jsonl` and then indexed into the store
// beside it. Hook-path callers hand their records to a queue that one
// writer thread empties in the order they were handed over.
#include <cstdint>
#include <filesystem>
#include <span>

#include "wendro/accounting/activity_rows.hpp"
#include "wendro/activity/record.hpp"

namespace wendro::activity {

// The log above which the older half is cut away, in bytes.
inline constexpr std::uint64_t kActivityLogCap = 8u * 1024 * 1024;

// The data folder joined with "activity.jsonl"; creates the data folder.
Result<std::filesystem::path> activity_log_path();

// Appends and indexes one record now, on the calling thread, under the
// process-wide writer lock. Reports every failure on standard error.
void write_activity_record(const std::filesystem::path& log, std::uint16_t days, const Record& record);

// The same for several records in their order: one append, and one
// transaction with a savepoint per record, so a failing record rolls back alone.
void write_activity_records(const std::filesystem::path& log, std::uint16_t days, std::span<const Record> records);

// Cuts a log above the cap to the lines after its middle and appends the
// line, both under the lock file beside the log.
Status append_to_log(const std::filesystem::path& log, std::string_view line);

// Sets up the process's activity log once: fills the accounting's slot,
// starts the store (creating it and importing the older files on the writer
// thread when needed) and installs the queued writer. Later calls do nothing.
void init_activity_log(const std::filesystem::path& log, std::uint16_t days);

// Waits until every record handed over so far is written.
void flush_activity_records();

// The record of an accounting row, stamped in RFC 3339 UTC milliseconds.
Record record_of(const accounting::ActivityRow& row);
std::string format_at(std::chrono::system_clock::time_point at);

}  // namespace wendro::activity
