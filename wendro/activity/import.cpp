/*
 * Loads two older text files into the activity store, day totals first and then the log, one line
 * at a time. Lines that can't be parsed are counted and passed over, while a read or database
 * error ends the import. Each day line is merged into the stored totals of its day, and each log
 * record is written as rows under the date in its own timestamp. The counts go back to the caller,
 * which can hand them to the reporting function.
 */
#include "wendro/activity/import.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "wendro/activity/record.hpp"
#include "wendro/activity/rows.hpp"
#include "wendro/activity/totals.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/rfc3339.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::activity {

namespace {

// The whole file, or the empty text when it does not exist.
Result<std::string> read_if_present(const std::filesystem::path& path) {
  struct stat st{};
  // Only a missing file counts as empty. Any other stat failure goes on to the read, whose error
  // is then reported with the path.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  auto bytes = files::read_file(path);
  if (!bytes) return fail(Error(fmt::format("Unable to read {}", path.string())).caused_by(bytes.error()));
  return utf8::lossy(*bytes);
}

// A final newline does not produce an extra empty line, but empty lines in between are passed on.
// A carriage return is dropped only before a newline: "a\r\nb\r" yields "a" and then "b\r".
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// Adds one day line to the stored totals of its day, and takes over its
// sessions' clients and model marks.
Status import_day_line(Connection& conn, const DayLine& line) {
  auto read = conn.cached("SELECT totals FROM imported_days WHERE day=?");
  if (!read) return fail(read.error());
  Statement& r = **read;
  if (auto b = r.bind(1, line.day); !b) return b;
  auto row = r.step();
  if (!row) return fail(row.error());
  Totals totals;
  // No row means this is the day's first line, and the sum starts from empty totals.
  if (*row) {
    auto stored = decode_totals_column(r, 0);
    if (!stored) {
      r.reset();
      return fail(stored.error());
    }
    totals = std::move(*stored);
  }
  // The row has been decoded by now; resetting ends the read before the same table is written.
  r.reset();
  add_totals(totals, line.totals);
  auto text = totals_json(totals);
  if (!text) return fail(text.error());
  // Replaces the day's row with the sum, so two lines for one day end as a single row holding
  // both.
  auto write = conn.cached("INSERT OR REPLACE INTO imported_days VALUES (?,?)");
  if (!write) return fail(write.error());
  if (auto w = run(**write, line.day, *text); !w) return w;
  auto facts = facts_json(line.facts);
  if (!facts) return fail(facts.error());
  // Sessions without a client are filtered out, and a row that conflicts with an existing one is
  // ignored, so what was stored first stays.
  auto clients = conn.cached(
      "INSERT OR IGNORE INTO clients SELECT key,json_extract(value,'$.client') FROM json_each(?)\n"
      "\t\t WHERE json_extract(value,'$.client') IS NOT NULL");
  if (!clients) return fail(clients.error());
  if (auto c = run(**clients, *facts); !c) return c;
  // Each element of `models` is read as a pair whose first item also supplies the day through
  // date().
  auto marks = conn.cached(
      "INSERT OR IGNORE INTO model_marks SELECT date(m.value->>0),s.key,m.value->>0,m.value->>1\n"
      "\t\t FROM json_each(?) s,json_each(s.value,'$.models') m");
  if (!marks) return fail(marks.error());
  return run(**marks, *facts);
}

}  // namespace

// Parsing only validates; the date is cut from the text and not shifted to UTC. For example,
// 2024-03-01T00:30:00+02:00 gives 2024-03-01, although the UTC date is 2024-02-29.
std::optional<std::string> rfc3339_day(std::string_view at) {
  if (!rfc3339::parse_seconds(at)) return std::nullopt;
  return std::string(at.substr(0, 10));
}

Result<std::chrono::sys_seconds> parse_rfc3339_utc(std::string_view at) {
  auto seconds = rfc3339::parse_seconds(at);
  if (!seconds) return fail(fmt::format("`{}` is not an RFC 3339 date and time", at));
  return std::chrono::sys_seconds(std::chrono::seconds(*seconds));
}

// On an error, rows from earlier lines are already written, so the caller has to roll back its
// transaction to undo them.
Result<SkippedLines> import_activity_files(Connection& conn, const std::filesystem::path& log_path,
                                           const std::filesystem::path& days_path) {
  SkippedLines skipped;
  auto days = read_if_present(days_path);
  if (!days) return fail(days.error());
  std::vector<DayLine> day_lines;
  for_each_line(*days, [&](std::string_view line) {
    if (auto parsed = parse_day_line(line)) {
      day_lines.push_back(std::move(*parsed));
    } else {
      ++skipped.days_file;
    }
  });
  for (const auto& line : day_lines) {
    if (auto r = import_day_line(conn, line); !r) return fail(r.error());
  }

  auto log = read_if_present(log_path);
  if (!log) return fail(log.error());
  Status failed;
  for_each_line(*log, [&](std::string_view line) {
    // The line walker has no early exit, so after the first database error the remaining lines are
    // skipped here and the error is returned below.
    if (!failed) return;
    auto record = parse_record(line);
    if (!record) {
      ++skipped.activity_log;
      return;
    }
    auto day = rfc3339_day(record_at(*record));
    if (!day) {
      ++skipped.activity_log;
      return;
    }
    if (auto id = write_record_rows(conn, *record, *day); !id) failed = fail(id.error());
  });
  if (!failed) return fail(failed.error());
  return skipped;
}

void report_skipped_lines(const SkippedLines& skipped, const std::filesystem::path& log_path,
                          const std::filesystem::path& days_path) {
  if (skipped.days_file > 0)
    log::failure(fmt::format("Skipped {} unreadable line(s) while importing {}", skipped.days_file, days_path.string()));
  if (skipped.activity_log > 0)
    log::failure(
        fmt::format("Skipped {} unreadable line(s) while importing {}", skipped.activity_log, log_path.string()));
}

}  // namespace wendro::activity
