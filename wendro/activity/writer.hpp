#pragma once
// The activity record writer: each record is appended as one line to the
// capped activity log `activity.jsonl` and then indexed into the store
// beside it. Records handed over on the hook path are appended on the
// caller's thread and indexed by one writer thread in the order they were
// handed over; a journal of the process keeps them until they are indexed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "wendro/accounting/activity_rows.hpp"
#include "wendro/activity/record.hpp"

namespace wendro::activity {

// The log above which the older half is cut away, in bytes.
inline constexpr std::uint64_t kActivityLogCap = 8u * 1024 * 1024;
// A process's journal of handed-over records is replaced by a fresh one past
// this many lines.
inline constexpr std::uint64_t kJournalLines = 4096;
// At most this many handed-over records wait in memory for a store that is
// busy; past it they are left to their journal.
inline constexpr std::size_t kHeldRecords = 10000;

// How long the writer waits, when no record comes, before it tries again a
// journal set aside for a busy store: a second, then twice as long after each
// try the store refused, at most 64 s, so a store that stays busy costs a try
// a minute rather than a try a second, and one freed soon is tried soon. A try
// that went in, or came with a batch, starts again at a second.
class AsideRetries {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kLongest{64};
  std::chrono::seconds wait() const { return wait_; }
  // A try of the journals: `alone` when no record came with it, `refused`
  // when the store did not take them.
  void tried(bool alone, bool refused) { wait_ = alone && refused ? std::min(wait_ * 2, kLongest) : kFirst; }

 private:
  std::chrono::seconds wait_ = kFirst;
};

// The data folder joined with "activity.jsonl"; creates the data folder.
Result<std::filesystem::path> activity_log_path();

// Appends and indexes one record now, on the calling thread, under the
// process-wide writer lock. Reports every failure on standard error.
void write_activity_record(const std::filesystem::path& log, std::uint16_t days, const Record& record);

// The same for several records in their order: one append, and one
// transaction with a savepoint per record, so a failing record rolls back alone.
void write_activity_records(const std::filesystem::path& log, std::uint16_t days, std::span<const Record> records);

// Cuts a log above the cap to the lines after its middle and appends the
// line, both under the lock file beside the log; `before` runs under the
// lock right before the append. The appends that an ended process noted in
// the lock file are settled first. A line that cannot be written whole (a
// full disk) is cut back out, and a line goes after a line feed of its own
// when the log was left ending inside a line.
Status append_to_log(const std::filesystem::path& log, std::string_view line,
                     const std::function<void()>& before = {});

// Sets up the process's activity log once: fills the accounting's slot,
// starts the store (creating it and importing the older files on the writer
// thread when needed), indexes what the journals of ended processes still
// hold, and installs the hand-over. Later calls do nothing.
void init_activity_log(const std::filesystem::path& log, std::uint16_t days);

// Waits until the store's creation at start-up (which imports the log) is
// done and every record handed over so far is indexed (or left to the
// journal, when the store is busy or cannot be opened).
void flush_activity_records();

// The record of an accounting row, stamped in RFC 3339 UTC milliseconds.
Record record_of(const accounting::ActivityRow& row);
std::string format_at(std::chrono::system_clock::time_point at);

}  // namespace wendro::activity
