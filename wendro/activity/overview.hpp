#pragma once
// The record page's overview of a period: headline totals, one line per day,
// the completion-check counts and the model spending by purpose.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/activity/stats.hpp"

namespace wendro::activity {

struct CheckCounts {
  std::uint64_t pass = 0, gaps = 0, unsettled = 0, indeterminate = 0;
};

struct OverviewDay {
  std::string day;
  std::uint32_t sessions = 0;
  CheckCounts checks;
  std::uint64_t sent_back = 0, fixed = 0;
  std::optional<std::uint64_t> calls_stopped, lessons_given, lessons_missed;
  double cost = 0;
};

struct PurposeSpend {
  std::string label;
  std::uint64_t calls = 0;
  double cost = 0;
};

struct Spend {
  std::uint64_t calls = 0, tokens_in = 0, tokens_out = 0;
  double cost = 0;
  std::vector<PurposeSpend> by_purpose;  // costliest first
};

struct OverviewTotals {
  std::optional<Compactions> compactions;  // the wins of the period
  std::optional<PlanChanges> plan_changes;
  std::uint32_t sessions = 0;
  std::uint64_t sent_back = 0, fixed = 0, calls_stopped = 0, lessons_given = 0, lessons_saved = 0, lessons_missed = 0,
                tokens_saved = 0;
  std::optional<double> saved_worth;
};

struct Overview {
  std::string from, to;
  OverviewTotals totals;
  std::vector<OverviewDay> days;
  Spend spend;
  CheckCounts checks;
};

// The last `days` days, or with `whole_history` every day from the first
// recorded or imported one.
Result<ActivityPeriod> activity_period_start(Connection& conn, bool whole_history, std::uint32_t days,
                                             std::chrono::system_clock::time_point now);

// Lessons given to sessions in the period, each lesson once per session.
Result<std::uint64_t> count_lessons_given(Connection& conn, const ActivityPeriod& period);

// The overview, read in one transaction that is rolled back.
Result<Overview> query_mechanic_totals(ActivityStore& store, bool whole_history, std::uint32_t days,
                                       std::chrono::system_clock::time_point now);

// The record page finds a lesson by its reference with the lesson store's
// find_lesson_by_ref (wendro/memory/store.hpp).

}  // namespace wendro::activity
