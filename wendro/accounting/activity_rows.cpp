#include "wendro/accounting/activity_rows.hpp"

#include <atomic>

#include "wendro/accounting/activity_log.hpp"

namespace wendro::accounting {

namespace {
std::atomic<ActivityRowWriter> g_writer{nullptr};
}  // namespace

void set_activity_row_writer(ActivityRowWriter writer) { g_writer.store(writer); }

bool activity_log_ready() { return activity_log_registration().has_value(); }

void write_activity_row(const ActivityRow& row) {
  auto registration = activity_log_registration();
  if (!registration) return;
  // The activity store installs its writer when it sets up the log.
  if (ActivityRowWriter writer = g_writer.load()) writer(registration->path, registration->timeline_days, row);
}

}  // namespace wendro::accounting
