// The record pages that read the activity store and the lesson store: me,
// lessons, overview, health, sessions, missed lessons, one session's detail,
// a lesson's sessions and lesson deletion.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/activity/latency.hpp"
#include "wendro/activity/overview.hpp"
#include "wendro/activity/store.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/version.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/rule_checks/call_paths.hpp"
#include "wendro/ui/json_out.hpp"
#include "wendro/ui/routes.hpp"
#include "wendro/ui/views.hpp"

namespace wendro::ui {

namespace {

using activity::Connection;
using activity::Statement;
using activity::Transaction;
using WallClock = std::chrono::system_clock;

// Used by the routes below for failures of the store, a query or a folder, while refusals of bad
// input are built with new_api_failure and a status of their own.
RouteResult internal(const Error& error) { return api_failure_from_error(error); }

// What one record-page request reads: its own store connection and period.
struct RecordPeriod {
  activity::ActivityStore store;
  // When this is true, `days` keeps its default of 30 and is still handed on beside the flag, so
  // code that takes both must look at the flag first.
  bool all = false;
  std::uint32_t days = 30;
  // Read once per request, so that everything worked out from the period in one answer counts back
  // from the same instant.
  WallClock::time_point now;
};

// Opens the activity store for one request. The store is prepared as every
// reader prepares it (created when missing), then this connection is made
// read-only: the record pages never write to it.
Result<activity::ActivityStore> open_store_for_request() {
  auto log = activity::activity_log_path();
  if (!log) return fail(std::move(log.error()));
  auto store = activity::open_activity_store(*log);
  if (!store) return fail(std::move(store.error()));
  if (auto r = store->connection.exec("PRAGMA query_only=ON"); !r) return fail(std::move(r.error()));
  return store;
}

// The query text is checked before the store is opened, so a bad `days` value is refused with 400
// without creating or touching the store. The caller gets either a ready period or the failure to
// send, and must test which one it holds.
std::variant<RecordPeriod, ApiFailure> open_record_period(const std::optional<std::string>& query) {
  RecordPeriod period;
  auto value = query_value(query, "days");
  // Only the exact text "all" lifts the day limit. Anything else, a missing value included, goes
  // to parse_days_query, which decides what is accepted.
  if (value && *value == "all") {
    period.all = true;
  } else {
    auto days = parse_days_query(value);
    if (!days) return new_api_failure(400, std::string(kDaysMessage));
    period.days = *days;
  }
  auto store = open_store_for_request();
  if (!store) return api_failure_from_error(store.error());
  period.store = std::move(*store);
  period.now = WallClock::now();
  return period;
}

// A request's read of its period: one transaction (rolled back at the end)
// and the period's days.
struct PeriodRead {
  // Held as a member so that the transaction lasts as long as the caller keeps this object.
  // Dropping it early would let later queries run outside the read that fixed `days`.
  Transaction tx;
  activity::ActivityPeriod days;
};

// The transaction starts before the first day is looked up, so the period's bounds and the rows
// selected with them come from one view of the store. The caller keeps the result in a local
// variable until its last query is done, and `p` must outlive it because the transaction runs on
// its connection.
Result<PeriodRead> begin_period_read(RecordPeriod& p) {
  auto tx = Transaction::begin(p.store.connection, false);
  if (!tx) return fail(std::move(tx.error()));
  auto days = activity::activity_period_start(p.store.connection, p.all, p.days, p.now);
  if (!days) return fail(std::move(days.error()));
  return PeriodRead{std::move(*tx), std::move(*days)};
}

// ---- session summaries ----

constexpr const char* kSummaryQuery =
    "WITH keys AS (\n\t\t SELECT owner,count(DISTINCT key) FILTER (WHERE kind='lesson') lessons,\n\t\t  count(DISTINCT "
    "key) FILTER (WHERE kind='rule') rules,max(kind='lesson' AND key=?4) received\n\t\t FROM given_keys WHERE (?1='' OR "
    "day BETWEEN ?1 AND ?2) AND (?3 IS NULL OR owner=?3) GROUP BY owner),\n\t\t rows AS (SELECT *,first_value(client) "
    "OVER (PARTITION BY session ORDER BY client IS NULL,client_seq) agent,\n\t\t first_value(model) OVER (PARTITION BY "
    "session ORDER BY model IS NULL,model_seq DESC) agent_model,\n\t\t first_value(project) OVER (PARTITION BY session "
    "ORDER BY project IS NULL,event_project DESC,\n\t\t CASE WHEN event_project THEN -project_seq ELSE project_seq END) "
    "named_project\n\t\t FROM session_counts WHERE day BETWEEN ?1 AND ?2 AND session!='' AND (?3 IS NULL OR "
    "session=?3))\n\t\t SELECT session,named_project,agent,agent_model,min(first),max(last),sum(turns),sum(pass),sum(gaps),"
    "\n\t\t  sum(unsettled),sum(indeterminate),sum(sent_back),sum(fixed),sum(stopped),coalesce(lessons,0),\n\t\t  "
    "coalesce(rules,0),sum(missed),sum(cost),sum(errors)\n\t\t FROM rows LEFT JOIN keys ON keys.owner=rows.session WHERE ?4 "
    "IS NULL OR received\n\t\t GROUP BY session ORDER BY max(last) DESC,session";

// Keeps NULL apart from empty text: NULL becomes no value, while an empty string stays a value
// that is there.
std::optional<std::string> optional_text(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_text(column);
}

// A negative total is shown as 0 instead of wrapping to a huge unsigned number: -1 gives 0, 7
// gives 7. The timeline's unsigned_column is stricter and fails on a negative value.
std::uint64_t count_column(const Statement& row, int column) {
  auto v = row.column_int(column);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// The project named by a session's record file; none when the file cannot
// be read, is not JSON or names no project. Remembered for the process.
Result<std::optional<std::string>> record_file_project(UiServerState& state, const std::string& session) {
  // An id that does not pass the check never becomes part of a file path. It counts as a session
  // without a project, not as an error, so one odd id in the store does not fail the whole list.
  if (!session::check_session_id(session)) return std::optional<std::string>{};
  auto folder = session::sessions_dir();
  if (!folder) return fail(std::move(folder.error()));
  std::string path = (*folder / (session + ".json")).string();
  // The lock is held from the lookup through the file read to the insert, so two requests that ask
  // for the same session at once do not both read its file.
  std::lock_guard lock(state.project_cache_mutex);
  auto it = state.session_project_cache.find(path);
  if (it != state.session_project_cache.end()) return it->second;
  std::optional<std::string> project;
  if (auto text = files::read_file(path, {.max_size = session::kMaxRecordFileBytes})) {
    // With exceptions turned off, a text that is not JSON gives a discarded value. That is not an
    // object, so it falls through to "no project" like a file of another shape.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_object()) {
      auto p = value.find("project");
      if (p != value.end() && p->is_string() && !p->get_ref<const std::string&>().empty())
        project = p->get<std::string>();
    }
  }
  // A missing project is stored as well, so a session's file is read at most once in the process,
  // whatever it held.
  state.session_project_cache.emplace(path, project);
  return project;
}

// Shared by the session list, a lesson's sessions and the session detail: `session` narrows the
// result to one session, `lesson` to the sessions that were given that lesson, and no value for
// either means no such filter. Sessions come back by latest activity first, with the session id
// breaking ties.
Result<std::vector<SessionSummary>> query_session_summaries(Connection& conn,
                                                            const std::optional<activity::ActivityPeriod>& period,
                                                            const std::optional<std::string>& session,
                                                            const std::optional<std::string>& lesson,
                                                            UiServerState& state) {
  // The window functions pick one label per session: the earliest client that is set, the latest
  // model that is set, and for the project the latest one named by an event, or else the earliest
  // from other rows. With a lesson bound to ?4, a session without a matching key has no true
  // `received` and drops out.
  auto stmt = conn.prepare(kSummaryQuery);
  if (!stmt) return fail(std::move(stmt.error()));
  std::string first = period ? period->start_day : "";
  std::string last = period ? period->end_day : "";
  if (auto r = stmt->bind(1, first); !r) return fail(std::move(r.error()));
  if (auto r = stmt->bind(2, last); !r) return fail(std::move(r.error()));
  // The same value filters both halves of the query: `owner` in the given keys and `session` in
  // the counts. An unset optional has to arrive as NULL, because the query tests `?3 IS NULL` to
  // skip the filter; ?4 works the same way.
  if (auto r = stmt->bind(3, session); !r) return fail(std::move(r.error()));
  if (auto r = stmt->bind(4, lesson); !r) return fail(std::move(r.error()));
  std::vector<SessionSummary> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    SessionSummary s;
    // Columns are read by position, so the numbers 0 to 18 must follow the SELECT list of
    // kSummaryQuery. A column added in the middle of that list shifts every index after it.
    s.session = stmt->column_text(0);
    s.project = optional_text(*stmt, 1);
    s.client = optional_text(*stmt, 2);
    s.model = optional_text(*stmt, 3);
    s.first = stmt->column_text(4);
    s.last = stmt->column_text(5);
    s.turns = count_column(*stmt, 6);
    s.checks.pass = count_column(*stmt, 7);
    s.checks.gaps = count_column(*stmt, 8);
    s.checks.unsettled = count_column(*stmt, 9);
    s.checks.indeterminate = count_column(*stmt, 10);
    s.sent_back = count_column(*stmt, 11);
    s.fixed = count_column(*stmt, 12);
    s.calls_stopped = count_column(*stmt, 13);
    s.lessons_given = count_column(*stmt, 14);
    s.rules_applied = count_column(*stmt, 15);
    s.lessons_missed = count_column(*stmt, 16);
    s.cost = stmt->column_double(17);
    s.errors = count_column(*stmt, 18);
    out.push_back(std::move(s));
  }
  // Runs only after the rows have been read to the end, and opens a record file just for sessions
  // whose rows named no project. An unreadable record leaves the project empty, but failing to
  // find the sessions folder fails the whole query.
  for (auto& s : out) {
    if (s.project) continue;
    auto project = record_file_project(state, s.session);
    if (!project) return fail(std::move(project.error()));
    s.project = std::move(*project);
  }
  return out;
}

// A lesson that can no longer be found keeps its reference and has neither title nor scope, so
// activity about a deleted lesson still shows up in lists and timelines.
LessonRef lesson_ref_of(const memory::LessonLookup& found) {
  LessonRef ref{found.ref, std::nullopt, std::nullopt};
  if (found.found) {
    ref.title = found.title;
    ref.scope = found.global ? "global" : "local";
  }
  return ref;
}

// Callers create one cache per request and pass it to each lookup, so that many rows can share it.
// Not finding the lesson is a normal result here; only a failed lookup is an error.
Result<LessonRef> look_up_lesson(memory::LessonFolderCache& cache, std::string_view ref) {
  auto found = memory::find_lesson_by_ref(cache, ref);
  if (!found) return fail(std::move(found.error()));
  return lesson_ref_of(*found);
}

// ---- session detail ----

// The activity writer leaves the columns a kind does not use empty (NULL):
// they read as an empty list, 0 or false. A value that is there must have
// its column's type.
Result<std::vector<std::string>> string_array_column(const Statement& row, int column, std::string_view name) {
  if (row.column_is_null(column)) return std::vector<std::string>{};
  auto value = nlohmann::json::parse(row.column_text(column), nullptr, false);
  // Covers text that is not JSON too, since the parse above gives a discarded value instead of
  // throwing. So `["a","b"]` gives two strings, while `{"a":1}` and broken text both fail with the
  // column's name.
  if (!value.is_array()) return fail(fmt::format("timeline column `{}` is not a JSON array of strings", name));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(fmt::format("timeline column `{}` is not a JSON array of strings", name));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::uint64_t> unsigned_column(const Statement& row, int column, std::string_view name) {
  if (row.column_is_null(column)) return std::uint64_t{0};
  auto v = row.column_int(column);
  if (v < 0) return fail(fmt::format("invalid value: integer `{}`, expected u64 in timeline column `{}`", v, name));
  return static_cast<std::uint64_t>(v);
}

// For columns the row's kind cannot do without: here NULL is an error, whereas the list and number
// readers above take it as empty or 0.
Result<std::string> text_column(const Statement& row, int column, std::string_view name) {
  if (row.column_is_null(column)) return fail(fmt::format("timeline column `{}` is null", name));
  return row.column_text(column);
}

// Cuts the six characters of "check_" and looks the rest up as a verdict name, so "check_pass" is
// looked up as "pass". A rest that names no verdict gives no value, and the row is then treated
// like any other outcome instead of failing.
std::optional<CheckVerdict> gate_verdict(std::string_view mechanic, std::string_view outcome) {
  if (mechanic != "gate" || !outcome.starts_with("check_")) return std::nullopt;
  return codec::enum_from_name<CheckVerdict>(outcome.substr(6));
}

// The names of the registry's rules by id; the first record of an id wins,
// as in every lookup of the registry.
Result<std::map<std::string, std::optional<std::string>>> rule_names() {
  auto registry = evolution::load_evolution_registry();
  if (!registry) return fail(std::move(registry.error()));
  std::map<std::string, std::optional<std::string>> names;
  for (auto& record : registry->records) names.try_emplace(record.id, std::move(record.name));
  return names;
}

// Both flags look at the session's whole timeline and are read before the row loop, because they
// decide whether outcome rows are shown or left out, and the more exact rows may come later than
// the outcome row.
constexpr const char* kExistsQuery =
    "SELECT\n\t\t\tEXISTS(SELECT 1 FROM timeline WHERE owner=?1 AND kind='check'),\n\t\t\tEXISTS(SELECT 1 FROM "
    "timeline WHERE owner=?1 AND kind='stored')";
// The row id settles the order of entries with the same time. load_session_detail reads these 14
// columns by index, from 0 for `at` to 13 for `n`, so the list and the indexes must change
// together.
constexpr const char* kTimelineQuery =
    "SELECT at,kind,name,detail,message,items,tools,model,ms,tokens_in,tokens_out,cost,waited,n\n\t\t\tFROM timeline "
    "WHERE owner=? ORDER BY at,id";

// Gives no value when the session has no summary, which the route turns into 404. A single
// malformed timeline row fails the whole detail, so a page is either complete or an error.
Result<std::optional<SessionDetail>> load_session_detail(Connection& conn, const std::string& id, UiServerState& state) {
  // Summary, existence flags and timeline are read inside this one transaction, so the totals and
  // the entries below them describe the same state of the store.
  auto tx = Transaction::begin(conn, false);
  if (!tx) return fail(std::move(tx.error()));
  auto summaries = query_session_summaries(conn, std::nullopt, id, std::nullopt, state);
  if (!summaries) return fail(std::move(summaries.error()));
  if (summaries->empty()) return std::optional<SessionDetail>{};
  SessionDetail detail;
  // The query groups by session and is filtered to one id, so there is at most one row and the
  // last is also the first.
  detail.summary = std::move(summaries->back());

  auto names = rule_names();
  if (!names) return fail(std::move(names.error()));
  // No value has two causes that look alike to the page: the registry does not know the id, or its
  // record has no name. The id itself is kept beside the name in either case.
  auto rule_name = [&](const std::string& rule) -> std::optional<std::string> {
    auto it = names->find(rule);
    return it == names->end() ? std::nullopt : it->second;
  };

  auto exists = conn.prepare(kExistsQuery);
  if (!exists) return fail(std::move(exists.error()));
  if (auto r = exists->bind(1, id); !r) return fail(std::move(r.error()));
  auto has = exists->step();
  if (!has) return fail(std::move(has.error()));
  if (!*has) return fail("the timeline existence query gave no row");
  const bool has_checks = exists->column_int(0) != 0;
  const bool has_stored = exists->column_int(1) != 0;

  memory::LessonFolderCache cache;
  auto refs = [&](const std::vector<std::string>& items) -> Result<std::vector<LessonRef>> {
    std::vector<LessonRef> out;
    for (const auto& item : items) {
      auto ref = look_up_lesson(cache, item);
      if (!ref) return fail(std::move(ref.error()));
      out.push_back(std::move(*ref));
    }
    return out;
  };

  auto stmt = conn.prepare(kTimelineQuery);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = stmt->bind(1, id); !r) return fail(std::move(r.error()));
  auto& out = detail.timeline;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    const Statement& r = *stmt;
    auto at = text_column(r, 0, "at");
    if (!at) return fail(std::move(at.error()));
    auto kind = text_column(r, 1, "kind");
    if (!kind) return fail(std::move(kind.error()));
    // The typed columns every row carries.
    auto items = string_array_column(r, 5, "items");
    if (!items) return fail(std::move(items.error()));
    auto tools = string_array_column(r, 6, "tools");
    if (!tools) return fail(std::move(tools.error()));
    std::uint64_t ms = 0, tokens_in = 0, tokens_out = 0, n = 0;
    // Each tuple pairs a column index with its name for the error text and the variable to fill. A
    // negative number fails here even when the row's kind does not use that column.
    for (auto [column, column_name, value] : {std::tuple{8, "ms", &ms}, std::tuple{9, "tokens_in", &tokens_in},
                                              std::tuple{10, "tokens_out", &tokens_out}, std::tuple{13, "n", &n}}) {
      auto read = unsigned_column(r, column, column_name);
      if (!read) return fail(std::move(read.error()));
      *value = *read;
    }
    const double cost = r.column_is_null(11) ? 0.0 : r.column_double(11);
    const bool waited = !r.column_is_null(12) && r.column_int(12) != 0;
    // Called only in the branches that need a name, so a NULL name is an error for an event or a
    // denial but no problem for an injection or stored row.
    auto name = [&]() { return text_column(r, 2, "name"); };

    if (*kind == "event") {
      auto event = name();
      if (!event) return fail(std::move(event.error()));
      out.push_back(timeline::Event{*at, *event, ms, *items, optional_text(r, 4), *tools});
    } else if (*kind == "call") {
      auto purpose = name();
      if (!purpose) return fail(std::move(purpose.error()));
      // A call counts as failed when its message column (index 4) is not NULL. Only that fact goes
      // into the entry, not the message text.
      out.push_back(timeline::Call{*at, *purpose, optional_text(r, 7), tokens_in, tokens_out, cost, ms,
                                   !r.column_is_null(4), waited, *tools});
    } else if (*kind == "check") {
      auto verdict_name = name();
      if (!verdict_name) return fail(std::move(verdict_name.error()));
      auto verdict = codec::enum_from_name<CheckVerdict>(*verdict_name);
      // A check row must carry a known verdict, so an unknown one is an error here, unlike in
      // gate_verdict, where it only means that the outcome is not a check.
      if (!verdict) return fail(codec::msg::unknown_variant(*verdict_name, codec::Enum<CheckVerdict>::names));
      out.push_back(timeline::Check{*at, *verdict, *items});
    } else if (*kind == "outcome") {
      auto mechanic = name();
      if (!mechanic) return fail(std::move(mechanic.error()));
      auto outcome = text_column(r, 3, "detail");
      if (!outcome) return fail(std::move(outcome.error()));
      if (auto verdict = gate_verdict(*mechanic, *outcome)) {
        // Gate outcomes stand in for checks only in sessions without check rows; otherwise the
        // same checks would be listed twice. The row is a count, so n = 3 gives three entries with
        // the same time and verdict and no items, and n = 0 gives none.
        if (!has_checks)
          for (std::uint64_t i = 0; i < n; ++i) out.push_back(timeline::Check{*at, *verdict, {}});
      } else if (has_stored && *mechanic == "distill" &&
                 (*outcome == "lessons" || *outcome == "experiences" || *outcome == "orientation")) {
        // the stored rows tell this already
      } else {
        // Also reached by distill outcomes of a session without stored rows, where the count is
        // the only trace of what was kept.
        out.push_back(timeline::Result{*at, *mechanic, *outcome, n});
      }
    } else if (*kind == "injection") {
      // An injection that gave neither lessons nor rules has nothing to show and is left out of
      // the timeline.
      if (items->empty() && tools->empty()) continue;
      auto lessons = refs(*items);
      if (!lessons) return fail(std::move(lessons.error()));
      timeline::Given given{*at, std::move(*lessons), {}};
      // For injection rows the `tools` column holds rule ids, not tool names, so each one is
      // resolved through the registry's names.
      for (const auto& rule : *tools) given.rules.push_back(RuleRef{rule, rule_name(rule)});
      out.push_back(std::move(given));
    } else if (*kind == "stored") {
      auto lessons = refs(*items);
      if (!lessons) return fail(std::move(lessons.error()));
      out.push_back(timeline::Stored{*at, std::move(*lessons)});
    } else if (*kind == "denial") {
      auto rule = name();
      if (!rule) return fail(std::move(rule.error()));
      out.push_back(timeline::Stopped{*at, *rule, rule_name(*rule), optional_text(r, 3), optional_text(r, 4)});
    } else if (*kind == "missed") {
      auto lesson = name();
      if (!lesson) return fail(std::move(lesson.error()));
      auto ref = look_up_lesson(cache, *lesson);
      if (!ref) return fail(std::move(ref.error()));
      out.push_back(timeline::Missed{*at, std::move(*ref)});
    } else {
      // A kind written to the timeline needs a branch in this chain; without one, any session that
      // has such a row fails to load.
      return fail("Unknown activity timeline kind " + *kind);
    }
  }
  return std::optional<SessionDetail>(std::move(detail));
}

// ---- health ----

struct HealthLine {
  std::string name;
  activity::LatencyHistogram histogram;
};

// Gives one line per name, the busiest first. The stable sort leaves names with equal sample
// counts in the order in which the buckets gave them.
Result<std::vector<HealthLine>> health_lines(Connection& conn, const activity::ActivityPeriod& period,
                                             const std::string& kind) {
  auto buckets = activity::query_activity_buckets(conn, period.start_day, period.end_day, kind);
  if (!buckets) return fail(std::move(buckets.error()));
  std::vector<HealthLine> lines;
  for (auto& [name, histogram] : *buckets) lines.push_back(HealthLine{name, std::move(histogram)});
  std::stable_sort(lines.begin(), lines.end(),
                   [](const HealthLine& a, const HealthLine& b) { return a.histogram.samples > b.histogram.samples; });
  return lines;
}

// Takes only events and calls that carry a message, newest first by row id, so the limit drops the
// oldest ones.
constexpr const char* kErrorsQuery =
    "SELECT at,owner,name,message FROM timeline WHERE day BETWEEN ? AND ? AND\n\t\t\tkind IN ('event','call') AND "
    "message IS NOT NULL ORDER BY id DESC LIMIT ?";

// The keys a health list names a line's name and counts with.
struct HealthKeys {
  // Events and calls have the same shape under different keys: the sample count is "count" for an
  // event and "calls" for a purpose, and the error count is "errors" or "failed".
  std::string_view list, name, count, errors;
};

// A list of health lines: each its name and counts under the list's keys,
// the median and 95th percentile of its latencies, then what `last` adds.
template <typename Last>
void write_health_lines(JsonOut& j, const HealthKeys& keys, const std::vector<HealthLine>& lines, Last&& last) {
  j.key(keys.list);
  j.open_array();
  for (const auto& line : lines) {
    j.open_object();
    j.key(keys.name);
    j.string(line.name);
    j.key(keys.count);
    j.u64(line.histogram.samples);
    j.key(keys.errors);
    j.u64(line.histogram.errors);
    j.key("median_ms");
    j.u64(activity::latency_percentile(line.histogram, 50));
    j.key("p95_ms");
    j.u64(activity::latency_percentile(line.histogram, 95));
    // Runs while the line's object is still open, so `last` must write whole key and value pairs
    // and leave nothing open.
    last(line.histogram);
    j.close_object();
  }
  j.close_array();
}

// Writes its JSON directly and returns the text, which period_page passes on unchanged. A failure
// midway returns the error in place of the half-written text, so no broken document is sent.
Result<std::string> query_health(RecordPeriod& p) {
  auto& conn = p.store.connection;
  auto read = begin_period_read(p);
  if (!read) return fail(std::move(read.error()));
  const auto& period = read->days;
  auto events = health_lines(conn, period, "event");
  if (!events) return fail(std::move(events.error()));
  auto calls = health_lines(conn, period, "call");
  if (!calls) return fail(std::move(calls.error()));

  std::string out;
  JsonOut j(out);
  j.open_object();
  write_health_lines(j, {"events", "event", "count", "errors"}, *events, [&](const activity::LatencyHistogram& h) {
    j.key("max_ms");
    j.u64(h.max_ms);
  });
  write_health_lines(j, {"calls", "purpose", "calls", "failed"}, *calls, [&](const activity::LatencyHistogram& h) {
    j.key("cost");
    j.f64(h.cost);
  });
  j.key("errors");
  j.open_array();
  auto stmt = conn.prepare(kErrorsQuery);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = stmt->bind(1, period.start_day); !r) return fail(std::move(r.error()));
  if (auto r = stmt->bind(2, period.end_day); !r) return fail(std::move(r.error()));
  if (auto r = stmt->bind(3, std::int64_t{50}); !r) return fail(std::move(r.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto owner = optional_text(*stmt, 1);
    // Owners that are empty or belong to an authorizer agent are not sessions a page could open.
    // Their errors stay in the list with a null session, as with "authorizer-agent-7".
    if (owner && (owner->empty() || owner->starts_with("authorizer-agent-"))) owner.reset();
    j.open_object();
    j.key("at");
    j.string(stmt->column_text(0));
    j.key("session");
    j.opt_string(owner);
    j.key("source");
    j.string(stmt->column_text(2));
    j.key("message");
    j.string(stmt->column_text(3));
    j.close_object();
  }
  j.close_array();
  j.close_object();
  return out;
}

constexpr const char* kMissedQuery =
    "SELECT at,owner,name FROM timeline WHERE day BETWEEN ? AND ? AND kind='missed' ORDER BY id DESC";

// Lists each missed row on its own, newest first, so a lesson missed twice appears twice. The
// lookups share one cache, and a lesson that is gone still appears by its reference.
Result<MissedList> query_missed_lessons(RecordPeriod& p) {
  auto read = begin_period_read(p);
  if (!read) return fail(std::move(read.error()));
  auto stmt = p.store.connection.prepare(kMissedQuery);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = stmt->bind(1, read->days.start_day); !r) return fail(std::move(r.error()));
  if (auto r = stmt->bind(2, read->days.end_day); !r) return fail(std::move(r.error()));
  memory::LessonFolderCache cache;
  MissedList list;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto ref = look_up_lesson(cache, stmt->column_text(2));
    if (!ref) return fail(std::move(ref.error()));
    list.missed.push_back(MissedItem{stmt->column_text(0), stmt->column_text(1), std::move(*ref), std::nullopt});
  }
  return list;
}

// `read` is used for its days and also keeps the transaction open until the summaries are
// complete, so it must stay a named local. With no lesson the list covers every session of the
// period.
Result<SessionList> period_sessions(RecordPeriod& p, const std::optional<std::string>& lesson, UiServerState& state) {
  auto read = begin_period_read(p);
  if (!read) return fail(std::move(read.error()));
  auto summaries = query_session_summaries(p.store.connection, read->days, std::nullopt, lesson, state);
  if (!summaries) return fail(std::move(summaries.error()));
  return SessionList{std::move(*summaries)};
}

// Gives no view when the lesson fails a filter. `needle` must already be lower case, because only
// the title and content are folded here; a needle of "Retry" would never match.
std::optional<LessonView> lesson_view_of(const memory::Lesson& lesson, const std::optional<std::string>& project,
                                         const std::optional<std::string>& needle) {
  const bool global = lesson.scope == "global";
  LessonView v;
  v.id = memory::lesson_ref(lesson);
  v.scope = global ? team::TeamLessonScope::global : team::TeamLessonScope::local;
  v.kind = lesson.memory_type;
  v.title = lesson.title;
  v.content = lesson.content;
  if (lesson.user_rule) v.quote = lesson.user_rule->quote;
  // Global lessons get no project in the view, and the project filter below tests the view, so
  // asking for one project leaves global lessons out.
  if (!global) v.project = lesson.project;
  v.role = lesson.role;
  v.importance = lesson.importance;
  v.use_count = lesson.use_count;
  v.created = lesson.created;
  v.last_used = lesson.last_used;
  v.outcome = std::string(memory::outcome_name(lesson.outcome));
  v.flags = 0;
  v.can_delete = true;
  if (project && (!v.project || *v.project != *project)) return std::nullopt;
  if (needle) {
    // The needle may occur anywhere in the title or the content; one of the two is enough.
    if (supervisor::rule_checks::lower_case_full(v.title).find(*needle) == std::string::npos &&
        supervisor::rule_checks::lower_case_full(v.content).find(*needle) == std::string::npos)
      return std::nullopt;
  }
  return v;
}

// A page over the period a query names: what `read` finds there as JSON, a
// store failure as an internal error, a bad period as its refusal.
template <typename Read>
RouteResult period_page(const std::optional<std::string>& query, Read&& read) {
  // `opened` owns the store connection and has to outlive `read`, which receives the period by
  // reference and runs its queries on it.
  auto opened = open_record_period(query);
  if (auto* failure = std::get_if<ApiFailure>(&opened)) return *failure;
  auto found = read(std::get<RecordPeriod>(opened));
  if (!found) return internal(found.error());
  // A string result is finished JSON, as query_health returns it, and sending it through to_json
  // would encode it a second time. Other results are records that still need converting.
  if constexpr (std::is_same_v<std::decay_t<decltype(*found)>, std::string>)
    return JsonAnswer{std::move(*found)};
  else
    return JsonAnswer{to_json(*found)};
}

}  // namespace

RouteResult local_me_route() {
  Me me{"local", std::nullopt, false, std::nullopt, std::string(kProgramVersion)};
  return JsonAnswer{to_json(me)};
}

RouteResult list_local_lessons(const std::optional<std::string>& query) {
  auto project = query_value(query, "project");
  // An empty `project=` means no filter. Kept as a value, it would match only lessons whose
  // project is the empty string.
  if (project && project->empty()) project.reset();
  auto needle = query_value(query, "q");
  if (needle) {
    // Folded once here with the same function lesson_view_of uses on the title and content, so
    // both sides of the comparison follow the same rules. An empty search then counts as no
    // search.
    needle = supervisor::rule_checks::lower_case_full(*needle);
    if (needle->empty()) needle.reset();
  }
  auto lessons = memory::load_all_lessons();
  if (!lessons) return internal(lessons.error());
  LessonList list;
  for (const auto& lesson : *lessons)
    if (auto view = lesson_view_of(lesson, project, needle)) list.lessons.push_back(std::move(*view));
  return JsonAnswer{to_json(list)};
}

RouteResult overview_route(const std::optional<std::string>& query) {
  return period_page(query,
                     [](RecordPeriod& p) { return activity::query_mechanic_totals(p.store, p.all, p.days, p.now); });
}

RouteResult health_route(const std::optional<std::string>& query) { return period_page(query, query_health); }

RouteResult sessions_route(const std::optional<std::string>& query, UiServerState& state) {
  return period_page(query, [&](RecordPeriod& p) { return period_sessions(p, std::nullopt, state); });
}

RouteResult missed_route(const std::optional<std::string>& query) { return period_page(query, query_missed_lessons); }

RouteResult session_detail_route(const std::string& id, UiServerState& state) {
  auto store = open_store_for_request();
  if (!store) return internal(store.error());
  auto detail = load_session_detail(store->connection, id, state);
  if (!detail) return internal(detail.error());
  // The outer result tells whether the read worked and the inner optional whether the session
  // exists, so the two get different answers.
  if (!*detail) return new_api_failure(404, "No such session.");
  return JsonAnswer{to_json(**detail)};
}

RouteResult lesson_sessions_route(std::string_view raw_ref, const std::optional<std::string>& query,
                                  UiServerState& state) {
  // The period is checked before the lesson reference, so a request with both wrong is answered
  // for its period.
  auto opened = open_record_period(query);
  if (auto* failure = std::get_if<ApiFailure>(&opened)) return *failure;
  auto ref = decode_address_part(raw_ref);
  if (!ref) return new_api_failure(400, "The address is not valid.");
  auto list = period_sessions(std::get<RecordPeriod>(opened), *ref, state);
  if (!list) return internal(list.error());
  return JsonAnswer{to_json(*list)};
}

// The id is the lesson's path below the learning folder without its ending, in two or three parts:
// "a/b/c" deletes learning/a/b/c.md. Nothing is touched until each part has passed the checks.
RouteResult delete_lesson_route(const std::string& id) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    auto slash = id.find('/', start);
    // Empty parts are kept, not skipped, so "a//b" gives "a", "" and "b" and is refused below, as
    // are a leading and a trailing slash.
    parts.push_back(id.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  bool valid = parts.size() == 2 || parts.size() == 3;
  for (const auto& part : parts) {
    // The leading dot rules out "." and ".." as well as hidden files, so the path cannot climb out
    // of the learning folder by its parts. The explicit length 3 keeps the NUL in the set; without
    // it the text would end before the NUL, and an id holding one would be cut short at c_str().
    if (part.empty() || part.starts_with('.') || part.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos)
      valid = false;
  }
  if (!valid) return new_api_failure(400, "That is not a lesson id.");
  auto data = config::data_dir();
  if (!data) return internal(data.error());
  std::filesystem::path path = *data / "learning";
  // All parts but the last are folders; the last gets the ending ".md" and names the file.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) path /= parts[i];
  path /= parts.back() + ".md";
  // Deletes without asking first whether the file exists, so there is no gap between a test and
  // the removal. Deleting the same lesson twice gives success and then 404.
  if (::unlink(path.c_str()) == 0) return NoContent{};
  // Copied at once, because later library calls, such as those that build the message, may change
  // errno.
  int error = errno;
  if (error == ENOENT) return new_api_failure(404, "No such lesson.");
  return new_api_failure(500, "Failed to delete the lesson: " + errno_text(error));
}

}  // namespace wendro::ui
