#pragma once
// The statistics of a period of whole UTC days: the period itself, the one
// query that adds up the store's day aggregates, the statistics record made
// from those totals, and its two JSON forms.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/activity/store.hpp"
#include "wendro/activity/totals.hpp"

namespace wendro::activity {

struct ActivityPeriod {
  std::string start_day;  // "YYYY-MM-DD"
  std::string end_day;    // the day of `now`
  std::chrono::sys_seconds start;
  std::chrono::system_clock::time_point now;
};

// Today (UTC) and the `days` - 1 days before it.
Result<ActivityPeriod> activity_period(std::uint32_t days, std::chrono::system_clock::time_point now);
// The period from `first` ("YYYY-MM-DD") to the day of `now`.
ActivityPeriod period_from_day(std::chrono::year_month_day first, std::chrono::system_clock::time_point now);

struct Compactions {
  std::uint64_t before = 0, completed = 0, with_open_task = 0, without_open_task = 0, results_deprioritized = 0;
};
struct PlanChanges {
  std::uint64_t started = 0, advanced = 0, revised = 0, finished = 0;
};
struct Spent {
  std::uint64_t calls = 0, tokens_in = 0, tokens_out = 0;
  double cost = 0;
};
struct Condensing {
  std::uint64_t results_condensed = 0, tokens_saved = 0;
  std::optional<double> worth;
  std::uint64_t resent_avoided_tokens = 0;
  std::optional<double> resent_avoided_worth, saved, cost, profit, evaluate_spend;
};
struct CompletionChecks {
  std::uint64_t run = 0, passed = 0, failed = 0, sent_back = 0, fixed = 0;
};
struct LessonCounts {
  std::uint64_t saved = 0, recalled = 0, used = 0;
};

struct StatsSummary {
  std::optional<Compactions> compactions;
  std::optional<PlanChanges> plan_changes;
  std::uint64_t sessions = 0;
  std::optional<Spent> spent;
  std::optional<Condensing> condensing;
  std::optional<CompletionChecks> completion_checks;
  std::optional<LessonCounts> lessons;
  std::optional<std::uint64_t> tool_calls_stopped;
  // Events answered without the model's check, since the server already had
  // as many requests waiting on models as it allows; present when not zero.
  std::optional<std::uint64_t> events_unchecked;
  // Events with a tool call allowed on a check that saw only part of it (too
  // long to show the model whole); present when not zero.
  std::optional<std::uint64_t> events_partly_checked;
};

struct SavingsRow {
  std::string client;
  std::optional<std::string> model;
  std::uint64_t sessions = 0, results_condensed = 0, tokens_saved = 0;
  std::optional<double> worth, condensing_cost, saved, profit, resent_avoided_worth;
  double other_spend = 0;
};

struct ClientRow {
  std::string client;
  std::uint64_t sessions = 0, events = 0, errors = 0;
  std::optional<std::uint64_t> median_ms, p95_ms;
  std::uint64_t calls = 0, tokens_in = 0, tokens_out = 0;
  double cost = 0;
};

struct EventRow {
  std::string event;
  std::uint64_t count = 0, errors = 0;
  std::optional<std::uint64_t> median_ms, p95_ms;
};

struct PurposeRow {
  std::string label;
  std::uint64_t calls = 0, tokens_in = 0, tokens_out = 0;
  double cost = 0;
  std::uint64_t waited_ms = 0;
};

struct MechanicResults {
  std::string mechanic;
  std::map<std::string, std::uint64_t> outcomes;
};

struct ActivityStats {
  std::string from, to, log;
  bool log_starts_later = false;
  std::optional<std::string> samples_from;  // not part of the JSON form
  StatsSummary summary;
  std::vector<SavingsRow> savings;
  std::optional<SavingsRow> savings_total;
  std::vector<ClientRow> by_client;
  std::vector<EventRow> by_event;
  std::vector<PurposeRow> by_purpose;
  std::vector<MechanicResults> results;
};

using ImportedDays = std::vector<std::pair<std::string, Totals>>;

// The statistics of the last `days` UTC days up to `now`, read in one
// transaction that is rolled back.
Result<ActivityStats> read_activity_stats(ActivityStore& store, std::uint32_t days,
                                          std::chrono::system_clock::time_point now);

// The worker behind read_activity_stats; runs inside the caller's transaction.
Result<ActivityStats> compute_activity_stats(Connection& conn, const std::filesystem::path& log,
                                             const ActivityPeriod& period, const ImportedDays& imported);

// A cached statement with the period's first and last day bound as ?1 and ?2.
Result<Statement*> period_statement(Connection& conn, const char* sql, const ActivityPeriod& period);

// Session ids that count as sessions: all but the tool authorizer's own agents.
bool reported_session(const std::string& id);
std::uint64_t count_reported_sessions(const SessionSet& ids);
void add_reported_sessions(const SessionSet& ids, SessionSet& target);

// `count` of `outcome` booked under `mechanic`; 0 when either is missing.
std::uint64_t outcome_count(const Totals& totals, const std::string& mechanic, const std::string& outcome);

// The record's members in declared order, pretty-printed with two spaces of
// indentation and a closing line feed.
Result<std::string> stats_json_text(const ActivityStats& stats);
// The same members as a generic tree, whose objects list their keys in order.
Result<nlohmann::json> stats_to_json_tree(const ActivityStats& stats);

// A day written "YYYY-MM-DD".
Result<std::chrono::year_month_day> parse_day_text(std::string_view text);

// RFC 3339 UTC with whole seconds: 2025-03-01T00:00:00Z.
std::string whole_seconds_text(std::chrono::system_clock::time_point at);

}  // namespace wendro::activity
