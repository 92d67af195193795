#include "wendro/accounting/activity_rows.hpp"

#include <atomic>
#include <utility>

#include "wendro/accounting/activity_log.hpp"

namespace wendro::accounting {

namespace {
std::atomic<ActivityRowWriter> g_writer{nullptr};
}  // namespace

void set_activity_row_writer(ActivityRowWriter writer) { g_writer.store(writer); }

bool activity_log_ready() { return activity_log_registered(); }

void write_activity_row(ActivityRow row) {
  if (!activity_log_registered()) return;
  // The activity store installs its writer when it sets up the log.
  if (ActivityRowWriter writer = g_writer.load()) writer(std::move(row));
}

}  // namespace wendro::accounting
