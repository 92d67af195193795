#pragma once
// Shared pieces of the accounting and supervisor tests: unique session ids,
// a settled view of a session's books, and a recorder of activity rows.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/activity_log.hpp"
#include "wendro/accounting/activity_rows.hpp"

namespace wendro::accounting::test {

inline std::string fresh_session_id(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(++counter);
}

struct Settled {
  SupervisorAccounting accounting = SupervisorAccounting::fresh();
  record::Cost total_cost = 0.0;
};

inline Settled settle(const std::string& id) {
  Settled out;
  take_session_accounting(id, out.accounting, out.total_cost);
  return out;
}

inline Settled settle_at(const std::string& id, Instant now) {
  Settled out;
  take_session_accounting_at(id, out.accounting, out.total_cost, now);
  return out;
}

// Every activity row written in this process, once `enable` ran.
struct RowRecorder {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<ActivityRow>& rows() {
    static std::vector<ActivityRow> r;
    return r;
  }
  static void write(ActivityRow row) {
    std::lock_guard lock(mutex());
    rows().push_back(std::move(row));
  }
  static void enable() {
    init_activity_log(std::filesystem::temp_directory_path() / "wendro-accounting-test-activity.jsonl", 7);
    set_activity_row_writer(&RowRecorder::write);
  }
  // The rows whose session (or call session) is `id`.
  static std::vector<ActivityRow> for_session(const std::string& id) {
    std::lock_guard lock(mutex());
    std::vector<ActivityRow> out;
    for (const auto& row : rows()) {
      if (const auto* o = std::get_if<OutcomeRecord>(&row); o && o->session == id) out.push_back(row);
      if (const auto* c = std::get_if<CallRecord>(&row); c && c->session == id) out.push_back(row);
    }
    return out;
  }
};

}  // namespace wendro::accounting::test
