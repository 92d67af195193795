#pragma once
// The one-time import of the older activity files into a new store.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/activity/sqlite.hpp"

namespace wendro::activity {

struct SkippedLines {
  std::uint64_t days_file = 0;
  std::uint64_t activity_log = 0;
};

// Runs inside the caller's writing transaction, right after the schema was
// created; commits and rolls back nothing.
Result<SkippedLines> import_activity_files(Connection& conn, const std::filesystem::path& log_path,
                                           const std::filesystem::path& days_path);

// Prints the notice for each file with unreadable lines, the day-totals file first.
void report_skipped_lines(const SkippedLines& skipped, const std::filesystem::path& log_path,
                          const std::filesystem::path& days_path);

// The calendar date ("YYYY-MM-DD") of an RFC 3339 time in its own offset;
// none when the text is not an RFC 3339 time.
std::optional<std::string> rfc3339_day(std::string_view at);
// The UTC moment of an RFC 3339 time.
Result<std::chrono::sys_seconds> parse_rfc3339_utc(std::string_view at);

}  // namespace wendro::activity
