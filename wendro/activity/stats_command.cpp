/*
 * Opens the activity store, which on first use creates it and imports the older files, then prints
 * either a short notice or the statistics of the last `days` days as a report or JSON. The text is
 * built whole before the single write, so a failure on the way prints nothing here.
 */
#include "wendro/activity/stats_command.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "wendro/activity/report.hpp"
#include "wendro/activity/stats.hpp"
#include "wendro/activity/store.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/core/terminal.hpp"

namespace wendro::activity {

Status print_stats(std::uint32_t days, bool json) {
  bool color = false;
  if (!json) {
    color = terminal::color_output_enabled();
    terminal::set_color_override(color);
  }
  auto log = activity_log_path();
  if (!log) return fail(log.error());
  auto now = std::chrono::system_clock::now();
  auto store = open_activity_store(*log);
  if (!store) return fail(store.error());
  auto recorded = activity_day_recorded(store->connection);
  if (!recorded) return fail(recorded.error());
  std::string out;
  // The notice needs both no recorded day and no log file; a log that exists without a recorded
  // day still gets the full statistics.
  if (!*recorded) {
    std::error_code ec;
    bool exists = std::filesystem::exists(*log, ec);
    if (ec) return fail(fmt::format("Unable to check {}: {}", log->string(), ec.message()));
    if (!exists) out = fmt::format("no activity recorded yet ({})\n", log->string());
  }
  if (out.empty()) {
    auto stats = read_activity_stats(*store, days, now);
    if (!stats) return fail(stats.error());
    if (json) {
      auto text = stats_json_text(*stats);
      if (!text) return fail(text.error());
      out = std::move(*text);
    } else {
      out = render_stats_report(*stats, days, color);
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace wendro::activity
