/*
 * Builds the activity overview for a period by combining recorded rows with imported day totals.
 * Inside one transaction it settles the period, computes the general statistics, fills a map of
 * day lines from the recorded rows and then folds the imported days into it. Checks, send-backs
 * and fixes are summed from the finished day lines, whereas stopped calls and missed lessons are
 * summed along the way, because an imported day clears them from its line.
 */
#include "wendro/activity/overview.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace wendro::activity {

namespace {

// A negative stored value becomes an error here instead of wrapping to a huge unsigned count.
Result<std::uint64_t> unsigned_column(const Statement& s, int column) {
  std::int64_t value = s.column_int(column);
  if (value < 0) return fail(fmt::format("column {}: value {} is out of range", column, value));
  return static_cast<std::uint64_t>(value);
}

Result<std::uint32_t> session_count(std::uint64_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("{} sessions do not fit an unsigned 32-bit count", n));
  return static_cast<std::uint32_t>(n);
}

// The recorded days of the period, in day order.
Status read_recorded_days(Connection& conn, const ActivityPeriod& period, std::map<std::string, OverviewDay>& days,
                          OverviewTotals& totals) {
  // Rows with an empty session add to the sums but not to the session count. The lessons are
  // grouped to one row per day before the join, so they don't multiply the other sums, and a day
  // without lessons gets 0 through coalesce. A day that has lessons but no session_counts row does
  // not appear.
  auto stmt = period_statement(conn, R"sql(WITH lessons AS (SELECT day,count(*) n FROM given_keys
			WHERE day BETWEEN ?1 AND ?2 AND kind='lesson' GROUP BY day)
			SELECT s.day,count(*) FILTER (WHERE session!=''),sum(pass),sum(gaps),sum(unsettled),sum(indeterminate),
			sum(sent_back),sum(fixed),sum(stopped),coalesce(n,0),sum(missed),sum(cost)
			FROM session_counts s LEFT JOIN lessons USING(day) WHERE s.day BETWEEN ?1 AND ?2 GROUP BY s.day)sql",
                               period);
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  for (;;) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Indexed by column number, so n[0] stays unused; the day text in column 0 and the cost in
    // column 11 are read separately.
    std::uint64_t n[11] = {};
    for (int column = 1; column <= 10; ++column) {
      auto value = unsigned_column(s, column);
      if (!value) {
        s.reset();
        return fail(value.error());
      }
      n[column] = *value;
    }
    auto sessions = session_count(n[1]);
    if (!sessions) {
      s.reset();
      return fail(sessions.error());
    }
    OverviewDay day;
    day.day = s.column_text(0);
    day.sessions = *sessions;
    day.checks = CheckCounts{n[2], n[3], n[4], n[5]};
    day.sent_back = n[6];
    day.fixed = n[7];
    day.calls_stopped = n[8];
    day.lessons_given = n[9];
    day.lessons_missed = n[10];
    day.cost = s.column_double(11);
    // These two go into the totals now, since the day's own figures may be cleared when an
    // imported day is folded in.
    totals.calls_stopped += n[8];
    totals.lessons_missed += n[10];
    // This replaces any line already stored for the day, so imported days must be added after this
    // function has run. The key is copied into the map before the move empties it.
    days[day.day] = std::move(day);
  }
  s.reset();
  return {};
}

// An imported day folded into its day line.
Status add_imported_day(Connection& conn, const std::string& day_text, const Totals& imported,
                        std::map<std::string, OverviewDay>& days, OverviewTotals& totals) {
  // A set, so that a session found both in the import and in the recorded rows counts once: a and
  // b imported with b and c recorded makes 3.
  SessionSet sessions;
  add_reported_sessions(imported.sessions, sessions);
  auto stmt = conn.cached("SELECT session FROM session_counts WHERE day=? AND session!=''");
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  if (auto r = s.bind(1, day_text); !r) return r;
  for (;;) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    sessions.insert(s.column_text(0));
  }
  s.reset();
  auto count = session_count(sessions.size());
  if (!count) return fail(count.error());
  // Creates an empty line when the day has no recorded rows. The session count is then
  // overwritten, because the set already includes the recorded sessions, while checks, send-backs,
  // fixes and cost are added to what is there.
  OverviewDay& day = days[day_text];
  day.day = day_text;
  day.sessions = *count;
  day.checks.pass += outcome_count(imported, "gate", "check_pass");
  day.checks.gaps += outcome_count(imported, "gate", "check_gaps");
  day.checks.unsettled += outcome_count(imported, "gate", "check_unsettled");
  day.checks.indeterminate += outcome_count(imported, "gate", "check_indeterminate");
  day.sent_back += outcome_count(imported, "gate", "sent_back");
  day.fixed += outcome_count(imported, "gate", "fixed");
  for (const auto& [label, purpose] : imported.purposes) day.cost += purpose.cost;
  // The line shows no value for these three, even if recorded rows had supplied one; their share
  // of the totals is not taken back.
  day.calls_stopped.reset();
  day.lessons_given.reset();
  day.lessons_missed.reset();
  totals.calls_stopped += outcome_count(imported, "authorize", "blocked");
  return {};
}

}  // namespace

Result<ActivityPeriod> activity_period_start(Connection& conn, bool whole_history, std::uint32_t days,
                                             std::chrono::system_clock::time_point now) {
  // `days` matters only here; with the whole history the start comes from the store.
  if (!whole_history) return activity_period(days, now);
  auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  // Days after today are left out, so a stray future date can't become the start. Comparing the
  // texts works because year-month-day text sorts in date order.
  auto stmt = conn.cached(R"sql(SELECT min(day) FROM (
						SELECT min(day) day FROM session_counts WHERE day!='' AND day<=?1
						UNION ALL SELECT min(day) FROM imported_days WHERE day<=?1
					))sql");
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  if (auto r = s.bind(1, day_text(today)); !r) return fail(r.error());
  auto row = s.step();
  if (!row) return fail(row.error());
  std::optional<std::string> first;
  // min() over no rows still returns one row, holding NULL, so an empty history shows as a null
  // column and the period starts today. The text is copied before the reset, which ends access to
  // the row.
  if (*row && !s.column_is_null(0)) first = s.column_text(0);
  s.reset();
  if (!first) return period_from_day(today, now);
  auto parsed = parse_day_text(*first);
  if (!parsed) return fail(Error("Invalid first activity day").caused_by(parsed.error()));
  return period_from_day(*parsed, now);
}

// Counts each owner and key pair once for the whole period, so the result can be lower than the
// sum of the day lines. A lesson stored for the same owner on two days adds 1 to each day but only
// 1 here.
Result<std::uint64_t> count_lessons_given(Connection& conn, const ActivityPeriod& period) {
  auto stmt = period_statement(conn,
                               "SELECT count(*) FROM (SELECT DISTINCT owner,key FROM given_keys\n"
                               "\t\t\t\tWHERE day BETWEEN ? AND ? AND owner!='' AND kind='lesson')",
                               period);
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  auto row = s.step();
  if (!row) return fail(row.error());
  Result<std::uint64_t> count = *row ? unsigned_column(s, 0) : Result<std::uint64_t>(0);
  s.reset();
  return count;
}

Result<Overview> query_mechanic_totals(ActivityStore& store, bool whole_history, std::uint32_t days,
                                       std::chrono::system_clock::time_point now) {
  Connection& conn = store.connection;
  // One transaction around all the queries lets them see the same state of the store, so day lines
  // and totals agree.
  auto tx = Transaction::begin(conn, false);
  if (!tx) return fail(tx.error());
  // The steps sit in a lambda so that each early return, failed or not, still reaches the rollback
  // below.
  auto overview = [&]() -> Result<Overview> {
    auto period = activity_period_start(conn, whole_history, days, now);
    if (!period) return fail(period.error());
    auto imported = read_imported_day_totals(conn, period->start_day, period->end_day);
    if (!imported) return fail(imported.error());
    auto stats = compute_activity_stats(conn, store.log_path, *period, *imported);
    if (!stats) return fail(stats.error());

    Overview out;
    out.from = whole_seconds_text(period->start);
    out.to = whole_seconds_text(period->now);
    std::map<std::string, OverviewDay> by_day;
    if (auto r = read_recorded_days(conn, *period, by_day, out.totals); !r) return fail(r.error());
    // Runs after the recorded days are in the map, since it adds to their lines.
    for (const auto& [day, totals] : *imported)
      if (auto r = add_imported_day(conn, day, totals, by_day, out.totals); !r) return fail(r.error());
    auto given = count_lessons_given(conn, *period);
    if (!given) return fail(given.error());

    const StatsSummary& summary = stats->summary;
    auto sessions = session_count(summary.sessions);
    if (!sessions) return fail(sessions.error());
    out.totals.compactions = summary.compactions;
    out.totals.plan_changes = summary.plan_changes;
    out.totals.sessions = *sessions;
    out.totals.lessons_given = *given;
    // An absent section of the summary counts as 0 here, but `saved_worth` is set only when
    // condensing figures exist.
    out.totals.lessons_saved = summary.lessons ? summary.lessons->saved : 0;
    out.totals.tokens_saved = summary.condensing ? summary.condensing->tokens_saved : 0;
    if (summary.condensing) out.totals.saved_worth = summary.condensing->saved;
    if (summary.spent) {
      out.spend.calls = summary.spent->calls;
      out.spend.tokens_in = summary.spent->tokens_in;
      out.spend.tokens_out = summary.spent->tokens_out;
      out.spend.cost = summary.spent->cost;
      for (const auto& row : stats->by_purpose) out.spend.by_purpose.push_back({row.label, row.calls, row.cost});
      // Highest cost first, equal costs by label: plan 0.5, gate 0.5 and recall 0.9 come out as
      // recall, gate, plan. strong_order also ranks NaN and signed zeros, which keeps the
      // comparison consistent for the sort.
      std::stable_sort(out.spend.by_purpose.begin(), out.spend.by_purpose.end(),
                       [](const PurposeSpend& a, const PurposeSpend& b) {
                         if (std::strong_order(a.cost, b.cost) != 0) return std::strong_order(a.cost, b.cost) > 0;
                         return a.label < b.label;
                       });
    }
    // The map's key order puts the days in date order. Each line is added to the sums before it is
    // moved into the result.
    for (auto& [day, line] : by_day) {
      out.checks.pass += line.checks.pass;
      out.checks.gaps += line.checks.gaps;
      out.checks.unsettled += line.checks.unsettled;
      out.checks.indeterminate += line.checks.indeterminate;
      out.totals.sent_back += line.sent_back;
      out.totals.fixed += line.fixed;
      out.days.push_back(std::move(line));
    }
    return out;
  }();
  // The result holds its own data by now, so ending the transaction does not affect it.
  tx->rollback();
  return overview;
}

}  // namespace wendro::activity
