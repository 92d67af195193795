/*
 * Builds the activity statistics of a span of days and writes them as JSON. One SQL statement sums
 * the recorded days into a Totals, imported day totals are added on top, and the report's rows,
 * money figures and summary are all derived from that sum; latencies come from separate queries.
 * The reading runs inside one transaction, so the queries must not be split across several. The
 * finished ActivityStats then goes through a shared template that yields either an ordered text or
 * a JSON tree. Money that cannot be worked out stays empty rather than becoming zero.
 */
#include "wendro/activity/stats.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/llm/reference_models.hpp"
#include "wendro/activity/import.hpp"
#include "wendro/activity/latency.hpp"
#include "wendro/codec/messages.hpp"
#include "wendro/codec/writer.hpp"

namespace wendro::activity {

namespace {

// All totals of a period in one statement that aggregates inside SQLite and
// answers one `Totals` JSON text.
constexpr const char* kPeriodTotalsSql = R"sql(
WITH ev AS (SELECT * FROM events WHERE day BETWEEN ?1 AND ?2),
	c AS (SELECT c.*,coalesce(cl.client,'unknown') AS client FROM calls c LEFT JOIN clients cl
	 ON c.has_owner AND c.owner=cl.owner WHERE day BETWEEN ?1 AND ?2),
	o AS (SELECT * FROM outcomes WHERE day BETWEEN ?1 AND ?2),
	client_rows AS (
	 SELECT client,owner,has_owner,n AS events,errors,0 AS calls,0 AS i,0 AS o,0.0 AS cost FROM ev
	 UNION ALL SELECT client,owner,has_owner,0,0,n,tokens_in,tokens_out,cost FROM c),
	attributed AS (
	 SELECT p.*,coalesce(cl.client,'unknown') AS client,
	  coalesce((SELECT m.model FROM model_marks m WHERE m.owner=p.owner AND
	   (m.day<p.day OR (m.day=p.day AND m.at<=p.mark)) ORDER BY m.day DESC,m.at DESC,m.model DESC LIMIT 1),
	   (SELECT m.model FROM model_marks m WHERE m.owner=p.owner ORDER BY m.day,m.at,m.model LIMIT 1)) AS model
	 FROM model_parts p LEFT JOIN clients cl ON cl.owner=p.owner WHERE p.day BETWEEN ?1 AND ?2),
	model_sessions AS (
	 SELECT owner,client,model,sum(condensed) condensed,sum(saved) saved,sum(avoided) avoided,
	  sum(shortening) shortening,sum(other) other,max(unknown_cost) unknown_cost
	 FROM attributed GROUP BY owner,client,model HAVING sum(condensed)+sum(saved)+sum(avoided)>0 OR sum(shortening)>0)
-- A scalar subquery drops the JSON subtype of its value, so each one is read
-- back with json(); otherwise json_object stores it as a quoted string.
SELECT json_object(
 'sessions',json((SELECT json_group_array(owner) FROM (
  SELECT owner FROM ev WHERE owner!='' UNION SELECT owner FROM c WHERE owner!='' UNION SELECT owner FROM o WHERE owner!=''))),
 'clients',json((SELECT json_group_object(client,json(data)) FROM (
  SELECT client,json_object('sessions',json_group_array(DISTINCT owner) FILTER (WHERE has_owner),
   'events',sum(events),'errors',sum(errors),'calls',sum(calls),'tokens_in',sum(i),'tokens_out',sum(o),'cost',sum(cost)) data
  FROM client_rows GROUP BY client))),
 'events',json((SELECT json_group_object(name,json(data)) FROM (SELECT name,json_object('count',sum(n),'errors',sum(errors)) data
  FROM ev GROUP BY name))),
 'purposes',json((SELECT json_group_object(purpose,json(data)) FROM (SELECT purpose,json_object('calls',sum(n),
  'tokens_in',sum(tokens_in),'tokens_out',sum(tokens_out),'cost',sum(cost),'waited_ms',sum(waited)) data FROM c GROUP BY purpose))),
 'outcomes',json((SELECT json_group_object(mechanic,json(data)) FROM (SELECT mechanic,json_group_object(outcome,n) data FROM
  (SELECT mechanic,outcome,sum(n) n FROM o GROUP BY mechanic,outcome) GROUP BY mechanic))),
 'models',json((SELECT json_group_array(json(data)) FROM (SELECT json_object('client',client,'model',model,
  'sessions',json_group_array(owner),'condensed',sum(condensed),'tokens_saved',sum(saved),'resent_avoided',sum(avoided),
  'condensing_cost',sum(shortening),'other_spend',sum(other),'cost_unknown',json(CASE WHEN max(unknown_cost)>0 THEN 'true' ELSE 'false' END)) data
  FROM model_sessions GROUP BY client,model)))))sql";

// The trailing hyphen is part of the match: an id "authorizer-agent-7" is left out of the session
// counts, while "authorizer-agent" alone is counted.
constexpr std::string_view kAuthorizerAgentPrefix = "authorizer-agent-";


// The same with the events answered without the model's check and those
// partly checked, from a store that counts them (one made or opened for
// writing by a release that does): `skipped` and `partial` say which
// tables it has.
const std::string& period_totals_with_checks_sql(bool skipped, bool partial) {
  auto make = [](bool with_skipped, bool with_partial) {
    std::string text = kPeriodTotalsSql;
    // This must match the base statement character for character, and it occurs there once, in the
    // 'events' object. If that SQL is reworded without this, find() returns npos and replace()
    // throws std::out_of_range.
    const std::string_view counts = "'count',sum(n),'errors',sum(errors)";
    // The existing counts are kept and the new ones go after them, so with neither flag the text
    // comes out unchanged. The added subqueries use the same ?1 and ?2, so binding stays the same
    // for all variants.
    std::string more(counts);
    if (with_skipped)
      more += ",'unchecked',(SELECT coalesce(sum(s.n),0) FROM skipped_checks s WHERE s.day BETWEEN ?1 AND ?2 "
              "AND s.event=ev.name)";
    if (with_partial)
      more += ",'partly_checked',(SELECT coalesce(sum(p.n),0) FROM partial_checks p WHERE p.day BETWEEN ?1 AND ?2 "
              "AND p.event=ev.name)";
    text.replace(text.find(counts), counts.size(), more);
    return text;
  };
  // The four texts are built once, on the first call, and live as long as the program. Their order
  // follows the index below: skipped alone gives 2 + 0 = 2, which is make(true, false).
  static const std::string sqls[4] = {make(false, false), make(false, true), make(true, false), make(true, true)};
  return sqls[(skipped ? 2 : 0) + (partial ? 1 : 0)];
}

Result<Totals> query_period_totals(Connection& conn, const ActivityPeriod& period) {
  // Both tables are looked up first because preparing a statement that names a missing table
  // fails, and then even the other totals could not be read.
  auto skipped = has_table(conn, "skipped_checks");
  if (!skipped) return fail(skipped.error());
  auto partial = has_table(conn, "partial_checks");
  if (!partial) return fail(partial.error());
  // The statement credits each model part to its owner's latest model mark at or before it, and to
  // the owner's first mark when none is that early. With marks on days 2 and 5, a part of day 3
  // goes to the model of day 2, and a part of day 1 does too. An owner without marks gets a null
  // model.
  auto stmt = period_statement(conn, period_totals_with_checks_sql(*skipped, *partial).c_str(), period);
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  auto row = s.step();
  if (!row) return fail(row.error());
  // The outer SELECT has no FROM, so SQLite answers one row even for an empty period. This branch
  // guards against a changed statement.
  if (!*row) {
    s.reset();
    return fail("the totals query returned no rows");
  }
  // The column is decoded before the reset, because the row's values are gone after it. The reset
  // itself matters since the statement stays in the connection's cache and would otherwise keep
  // its read open.
  auto totals = decode_totals_column(s, 0);
  s.reset();
  return totals;
}

// The moment of the first recorded session, over the whole log up to `end_day`.
Result<std::optional<std::chrono::sys_time<std::chrono::nanoseconds>>> first_recorded_moment(
    Connection& conn, const std::string& end_day) {
  // Only the earliest day that is not empty and not after `end_day` is searched for its smallest
  // `first`. The start of the period plays no part, so the result may lie before it.
  auto stmt = conn.cached(
      "SELECT min(first) FROM session_counts WHERE day=(SELECT min(day) FROM session_counts WHERE day!='' AND "
      "day<=?)");
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  if (auto r = s.bind(1, end_day); !r) return fail(r.error());
  auto row = s.step();
  if (!row) return fail(row.error());
  std::optional<std::string> text;
  // min() over no rows still answers one row, holding NULL. An empty log therefore ends as an
  // empty optional and not as a failure.
  if (*row && !s.column_is_null(0)) text = s.column_text(0);
  s.reset();
  if (!text) return std::optional<std::chrono::sys_time<std::chrono::nanoseconds>>();
  auto moment = parse_rfc3339_utc(*text);
  if (!moment) return fail(moment.error());
  return std::optional<std::chrono::sys_time<std::chrono::nanoseconds>>(*moment);
}

std::uint64_t net_events(const Totals& totals, const std::string& event) {
  auto it = totals.events.find(event);
  // The errors are capped at the count, because the subtraction is unsigned and would wrap: 3
  // events with 5 errors give 3 - 3 = 0.
  return it == totals.events.end() ? 0 : it->second.count - std::min(it->second.errors, it->second.count);
}

// The sum stays empty until a first value arrives, so "nothing known" differs from zero. Empty, 2,
// empty, 3 gives 5, while a run of empty values gives empty.
template <typename T>
void add_optional(std::optional<T>& sum, const std::optional<T>& value) {
  if (value) sum = sum.value_or(T{}) + *value;
}

struct MoneyTotals {
  std::optional<double> worth, resent_avoided_worth, saved, cost, profit;
};

// Sums the money columns over the savings rows, for both the total row and the summary. Worth and
// saved add up whatever is known, but cost and profit are given only when each row's condensing
// cost is known, since a partial cost would make the profit look too high.
MoneyTotals money_totals(const std::vector<SavingsRow>& rows) {
  MoneyTotals out;
  for (const auto& row : rows) {
    add_optional(out.worth, row.worth);
    add_optional(out.resent_avoided_worth, row.resent_avoided_worth);
    add_optional(out.saved, row.saved);
  }
  bool all_costed = std::all_of(rows.begin(), rows.end(), [](const SavingsRow& r) { return r.condensing_cost.has_value(); });
  if (!all_costed) return out;
  bool any_profit = std::any_of(rows.begin(), rows.end(), [](const SavingsRow& r) { return r.profit.has_value(); });
  double cost = 0, profit = 0;
  for (const auto& row : rows) {
    // Once some row has a profit, rows without one are left out of the cost as well, so that saved
    // minus cost still equals profit. Take row A with saved 5, cost 1 and profit 4, and row B with
    // cost 2 and no price: the result is saved 5, cost 1, profit 4. If no row had a profit, the
    // cost would be 1 + 2 = 3 and the profit empty.
    if (any_profit && !row.profit) continue;
    cost += *row.condensing_cost;
    if (row.profit) profit += *row.profit;
  }
  out.cost = cost;
  if (any_profit) out.profit = profit;
  return out;
}

// Turns one client and model pair into a row, pricing its tokens where a reference price exists.
// For a model without a name or a listed price, the worth, saved and profit fields stay empty
// while the token counts and the known cost are still shown.
SavingsRow savings_row(const ModelTotals& entry) {
  SavingsRow row;
  row.client = entry.client;
  row.model = entry.model;
  row.sessions = count_reported_sessions(entry.sessions);
  row.results_condensed = entry.savings.condensed;
  row.tokens_saved = entry.savings.tokens_saved;
  row.other_spend = entry.savings.other_spend;
  // An unknown cost is left empty here, which also keeps the profit below empty and makes
  // money_totals() withhold the overall cost and profit.
  if (!entry.savings.cost_unknown) row.condensing_cost = entry.savings.condensing_cost;
  if (entry.model) {
    auto colon = entry.model->find(':');
    // Everything up to the first colon is dropped before the price lookup, so "a:b:c" is looked up
    // as "b:c". The row itself keeps the full name.
    std::string name = colon == std::string::npos ? *entry.model : entry.model->substr(colon + 1);
    if (auto price = lumolib::llm::reference_model_pricing(name)) {
      // Prices are per million tokens. With 2,000,000 tokens saved at an input price of 3, the
      // worth is 6; with 1,000,000 resent tokens avoided at a cache read price of 0.3, that worth
      // is 0.3. Saved is then 6.3, and a condensing cost of 1.3 leaves a profit of 5.
      row.worth = static_cast<double>(entry.savings.tokens_saved) * price->input_price / 1'000'000;
      row.resent_avoided_worth = static_cast<double>(entry.savings.resent_avoided) * price->cache_read_price / 1'000'000;
      row.saved = *row.worth + *row.resent_avoided_worth;
      if (row.condensing_cost) row.profit = *row.saved - *row.condensing_cost;
    }
  }
  return row;
}

// Derives the summary from the totals and the money sums already worked out for the rows. A
// section is set only when it has something to tell, and the JSON form leaves out the sections
// that are not set.
StatsSummary summarize(const Totals& totals, const MoneyTotals& money) {
  StatsSummary s;
  auto count = [&](const char* mechanic, const char* outcome) { return outcome_count(totals, mechanic, outcome); };
  // These initializers are matched by position, so their order has to follow the order of the
  // struct's fields. The same holds for the other brace-initialized sections below. The first two
  // values count events without their errors.
  Compactions c{net_events(totals, "compact.before"), net_events(totals, "compact.after"),
                count("compression", "with_open_task"), count("compression", "without_open_task"),
                count("compression", "applied")};
  if (c.before || c.completed || c.with_open_task || c.without_open_task || c.results_deprioritized) s.compactions = c;
  PlanChanges p{count("plan", "started"), count("plan", "advanced"), count("plan", "revised"), count("plan", "finished")};
  if (p.started || p.advanced || p.revised || p.finished) s.plan_changes = p;
  s.sessions = count_reported_sessions(totals.sessions);
  Spent spent;
  for (const auto& [label, purpose] : totals.purposes) {
    spent.calls += purpose.calls;
    spent.tokens_in += purpose.tokens_in;
    spent.tokens_out += purpose.tokens_out;
    spent.cost += purpose.cost;
  }
  // The number of calls decides, so a cost without any call does not bring up this section.
  if (spent.calls != 0) s.spent = spent;
  Condensing condensing;
  // The token counts come from the recorded outcomes, while the money beside them comes from the
  // per-model rows. The two are gathered separately, so dividing one by the other need not give a
  // reference price.
  condensing.results_condensed = count("condense", "condensed");
  condensing.tokens_saved = count("condense", "saved_tokens");
  condensing.resent_avoided_tokens = count("condense", "resent_avoided");
  condensing.worth = money.worth;
  condensing.resent_avoided_worth = money.resent_avoided_worth;
  condensing.saved = money.saved;
  condensing.cost = money.cost;
  condensing.profit = money.profit;
  if (auto it = totals.purposes.find("evaluate"); it != totals.purposes.end() && it->second.cost > 0)
    condensing.evaluate_spend = it->second.cost;
  // The counts are unsigned, so their sum serves as a test for any of them being set. Spending on
  // "evaluate" alone does not make the section appear.
  if (condensing.results_condensed + condensing.tokens_saved + condensing.resent_avoided_tokens != 0)
    s.condensing = condensing;
  CompletionChecks checks{count("gate", "runs"), count("gate", "pass"), count("gate", "fail"),
                          count("gate", "sent_back"), count("gate", "fixed")};
  // The sent_back and fixed counts are not part of the test, so they show up only next to a run, a
  // pass or a fail.
  if (checks.run + checks.passed + checks.failed != 0) s.completion_checks = checks;
  // Three kinds of "distill" outcome are counted together as saved lessons.
  LessonCounts lessons{count("distill", "lessons") + count("distill", "experiences") + count("distill", "orientation"),
                       count("recall", "items"), count("recall", "used")};
  if (lessons.saved + lessons.recalled + lessons.used != 0) s.lessons = lessons;
  if (auto stopped = count("authorize", "blocked"); stopped != 0) s.tool_calls_stopped = stopped;
  std::uint64_t unchecked = 0, partly = 0;
  for (const auto& [name, e] : totals.events) {
    unchecked += e.unchecked;
    partly += e.partly_checked;
  }
  if (unchecked != 0) s.events_unchecked = unchecked;
  if (partly != 0) s.events_partly_checked = partly;
  return s;
}

template <typename Row>
void set_latency(Row& row, const std::map<std::string, LatencyHistogram>& histograms, const std::string& name) {
  // A name without a histogram leaves both fields empty, which the JSON form writes as null and
  // not as 0 ms.
  auto it = histograms.find(name);
  if (it == histograms.end()) return;
  row.median_ms = latency_percentile(it->second, 50);
  row.p95_ms = latency_percentile(it->second, 95);
}

}  // namespace

// Accepts exactly ten characters in the form YYYY-MM-DD that name a real day. The layout and
// digits are checked first, so the arithmetic below only meets '0' to '9', and ok() then refuses
// impossible dates: 2024-02-29 passes, 2023-02-29 does not.
Result<std::chrono::year_month_day> parse_day_text(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return fail(fmt::format("`{}` is not a day (YYYY-MM-DD)", text));
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return fail(fmt::format("`{}` is not a day (YYYY-MM-DD)", text));
  auto part = [&](std::size_t from, std::size_t count) {
    int value = 0;
    // Reads the digits from left to right: for the month in "2024-03-09" the value goes 0, then 0
    // * 10 + 3 = 3.
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  std::chrono::year_month_day day{std::chrono::year(part(0, 4)), std::chrono::month(static_cast<unsigned>(part(5, 2))),
                                  std::chrono::day(static_cast<unsigned>(part(8, 2)))};
  if (!day.ok()) return fail(fmt::format("`{}` is not a day (YYYY-MM-DD)", text));
  return day;
}

ActivityPeriod period_from_day(std::chrono::year_month_day first, std::chrono::system_clock::time_point now) {
  ActivityPeriod period;
  period.start_day = day_text(first);
  // The last day is the UTC day that holds `now`, as system_clock counts in UTC. The days are kept
  // as text for the SQL range and the start as midnight of the first day. A first day after `now`
  // is not refused; the range then matches no rows.
  period.end_day = day_text(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)));
  period.start = std::chrono::sys_days(first);
  period.now = now;
  return period;
}

Result<ActivityPeriod> activity_period(std::uint32_t days, std::chrono::system_clock::time_point now) {
  // Zero has to be refused before the next line, where the unsigned `days - 1` would wrap to
  // 4294967295.
  if (days == 0) return fail("activity period must contain at least one day");
  if (days - 1 > static_cast<std::uint32_t>(INT32_MAX)) return fail("activity period start date");
  auto today = std::chrono::floor<std::chrono::days>(now);
  // Today counts as one of the days, hence the minus one: 7 days ending on 2024-03-10 start on
  // 2024-03-04, and 1 day is today alone.
  auto first = std::chrono::year_month_day(today - std::chrono::days(days - 1));
  // The ok() test alone would let years below -9999 through, because chrono's years reach down to
  // -32767.
  if (!first.ok() || first.year() < std::chrono::year(-9999)) return fail("activity period start date");
  return period_from_day(first, now);
}

std::string whole_seconds_text(std::chrono::system_clock::time_point at) {
  // Fractions are dropped downwards, so a moment at 12:00:05.9 is written as 12:00:05.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(at));
}

// Fetches the statement through the connection's cache and binds the first day to ?1 and the last
// to ?2. The SQL must have both parameters, or the bind fails. The statement stays owned by the
// connection, so the caller resets it after reading and does not keep the pointer.
Result<Statement*> period_statement(Connection& conn, const char* sql, const ActivityPeriod& period) {
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(stmt.error());
  if (auto r = (*stmt)->bind(1, period.start_day); !r) return fail(r.error());
  if (auto r = (*stmt)->bind(2, period.end_day); !r) return fail(r.error());
  return stmt;
}

bool reported_session(const std::string& id) { return !id.starts_with(kAuthorizerAgentPrefix); }

std::uint64_t count_reported_sessions(const SessionSet& ids) {
  return static_cast<std::uint64_t>(std::count_if(ids.begin(), ids.end(), reported_session));
}

// The target is a set, so an id that occurs in several sources is held once. This is what lets the
// total row count distinct sessions.
void add_reported_sessions(const SessionSet& ids, SessionSet& target) {
  for (const auto& id : ids)
    if (reported_session(id)) target.insert(id);
}

// A mechanic or outcome that was not recorded counts as 0, so callers need not tell a missing
// entry from a zero.
std::uint64_t outcome_count(const Totals& totals, const std::string& mechanic, const std::string& outcome) {
  auto m = totals.outcomes.find(mechanic);
  if (m == totals.outcomes.end()) return 0;
  auto o = m->second.find(outcome);
  return o == m->second.end() ? 0 : o->second;
}

// Combines recorded and imported totals and derives the whole report from the sum. It runs several
// queries on `conn` and opens no transaction itself; the caller holds one, as
// read_activity_stats() does, so that they all see the same data.
Result<ActivityStats> compute_activity_stats(Connection& conn, const std::filesystem::path& log,
                                             const ActivityPeriod& period, const ImportedDays& imported) {
  auto queried = query_period_totals(conn, period);
  if (!queried) return fail(queried.error());
  Totals totals = std::move(*queried);
  // This has to come before anything is derived, since the rows, sums and summary below are all
  // taken from `totals`.
  for (const auto& [day, day_totals] : imported) add_totals(totals, day_totals);

  auto first = first_recorded_moment(conn, period.end_day);
  if (!first) return fail(first.error());
  using Moment = std::chrono::sys_time<std::chrono::nanoseconds>;
  std::optional<std::chrono::year_month_day> first_imported;
  for (const auto& [day, day_totals] : imported) {
    auto parsed = parse_day_text(day);
    // A day key that does not parse is passed over here, though its totals have already been added
    // above.
    if (parsed && (!first_imported || std::chrono::sys_days(*parsed) < std::chrono::sys_days(*first_imported)))
      first_imported = *parsed;
  }
  Moment start = period.start;
  Moment from = start;
  // Imported days decide the start when there are any. Otherwise the start moves only if recording
  // began inside the period: with a period from 2024-03-01, a first session on 2024-03-03 at 09:15
  // gives that moment and sets log_starts_later, while a first session in February leaves
  // 2024-03-01.
  if (first_imported) {
    from = std::chrono::sys_days(*first_imported);
  } else if (*first && **first > start) {
    from = **first;
  }

  ActivityStats stats;
  stats.from = whole_seconds_text(std::chrono::time_point_cast<std::chrono::system_clock::duration>(from));
  stats.to = whole_seconds_text(period.now);
  stats.log = log.string();
  stats.log_starts_later = from > start;
  // With imported totals in the mix, the report also carries the moment at which recorded sessions
  // begin. If none was recorded up to the end day, `now` stands in for it.
  if (!imported.empty()) {
    stats.samples_from = *first ? whole_seconds_text(std::chrono::time_point_cast<std::chrono::system_clock::duration>(**first))
                                : whole_seconds_text(period.now);
  }

  for (const auto& entry : totals.models) stats.savings.push_back(savings_row(entry));
  // Most tokens saved come first, and ties are settled by client and then model so that the order
  // is the same on each run. An empty model sorts before a named one.
  std::stable_sort(stats.savings.begin(), stats.savings.end(), [](const SavingsRow& a, const SavingsRow& b) {
    if (a.tokens_saved != b.tokens_saved) return a.tokens_saved > b.tokens_saved;
    if (a.client != b.client) return a.client < b.client;
    return a.model < b.model;
  });
  MoneyTotals money = money_totals(stats.savings);
  // With a single row a total would only repeat it.
  if (stats.savings.size() >= 2) {
    SavingsRow total;
    total.client = "total";
    SessionSet sessions;
    // Sessions are united as a set and not added up, because one session may have used several
    // models. Rows of 3 and 2 sessions that share one give a total of 4.
    for (const auto& entry : totals.models) add_reported_sessions(entry.sessions, sessions);
    total.sessions = sessions.size();
    for (const auto& row : stats.savings) {
      total.results_condensed += row.results_condensed;
      total.tokens_saved += row.tokens_saved;
      total.other_spend += row.other_spend;
    }
    // The total row takes the sums that the summary also uses, so the two agree.
    total.worth = money.worth;
    total.resent_avoided_worth = money.resent_avoided_worth;
    total.saved = money.saved;
    total.condensing_cost = money.cost;
    total.profit = money.profit;
    stats.savings_total = total;
  }
  stats.summary = summarize(totals, money);

  // Both latency queries run before any row is built, so that each row can be filled in one pass.
  auto client_latency = query_activity_buckets(conn, period.start_day, period.end_day, "client");
  if (!client_latency) return fail(client_latency.error());
  auto event_latency = query_activity_buckets(conn, period.start_day, period.end_day, "event");
  if (!event_latency) return fail(event_latency.error());

  for (const auto& [name, c] : totals.clients) {
    // The two empty braces are the median and 95th percentile, which set_latency() fills in when
    // the client has a histogram.
    ClientRow row{name, count_reported_sessions(c.sessions), c.events, c.errors, {}, {}, c.calls, c.tokens_in,
                  c.tokens_out, c.cost};
    set_latency(row, *client_latency, name);
    stats.by_client.push_back(std::move(row));
  }
  std::stable_sort(stats.by_client.begin(), stats.by_client.end(), [](const ClientRow& a, const ClientRow& b) {
    return a.events != b.events ? a.events > b.events : a.client < b.client;
  });
  for (const auto& [name, e] : totals.events) {
    EventRow row{name, e.count, e.errors, {}, {}};
    set_latency(row, *event_latency, name);
    stats.by_event.push_back(std::move(row));
  }
  std::stable_sort(stats.by_event.begin(), stats.by_event.end(), [](const EventRow& a, const EventRow& b) {
    return a.count != b.count ? a.count > b.count : a.event < b.event;
  });
  for (const auto& [label, p] : totals.purposes)
    stats.by_purpose.push_back(PurposeRow{label, p.calls, p.tokens_in, p.tokens_out, p.cost, p.waited_ms});
  std::stable_sort(stats.by_purpose.begin(), stats.by_purpose.end(), [](const PurposeRow& a, const PurposeRow& b) {
    return a.calls != b.calls ? a.calls > b.calls : a.label < b.label;
  });
  for (const auto& [mechanic, outcomes] : totals.outcomes) {
    // A mechanic whose outcomes are all zero is left out. One with at least one non-zero outcome
    // keeps its zero entries as well.
    bool any = std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.second != 0; });
    if (any) stats.results.push_back(MechanicResults{mechanic, outcomes});
  }
  return stats;
}

// Reads the statistics for the last `days` days, today included. The period is worked out first,
// so a bad day count fails before the database is touched.
Result<ActivityStats> read_activity_stats(ActivityStore& store, std::uint32_t days,
                                          std::chrono::system_clock::time_point now) {
  auto period = activity_period(days, now);
  if (!period) return fail(period.error());
  // The deferred transaction makes the imported and recorded totals come from one snapshot.
  // Without it, a write between two queries could be seen by one and missed by the other.
  auto tx = Transaction::begin(store.connection, false);
  if (!tx) return fail(tx.error());
  auto imported = read_imported_day_totals(store.connection, period->start_day, period->end_day);
  Result<ActivityStats> stats = imported ? compute_activity_stats(store.connection, store.log_path, *period, *imported)
                                         : Result<ActivityStats>(fail(imported.error()));
  // The result is already held in memory, so ending with a rollback takes nothing from it. A
  // failed read also comes through here.
  tx->rollback();
  return stats;
}

// ---- JSON forms ----

namespace {

template <typename Json>
Json money_value(double value) {
  // JSON has no form for infinity or NaN, so such a value is written as null.
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

template <typename Json>
Json optional_money(const std::optional<double>& value) {
  return value ? money_value<Json>(*value) : Json(nullptr);
}

template <typename Json>
Json optional_ms(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Each key is written for each row, with null for an unknown amount, so that rows keep one shape.
// The summary works differently and leaves unknown keys out.
template <typename Json>
Json savings_json(const SavingsRow& row) {
  Json out = Json::object();
  out["client"] = row.client;
  out["model"] = row.model ? Json(*row.model) : Json(nullptr);
  out["sessions"] = row.sessions;
  out["results_condensed"] = row.results_condensed;
  out["tokens_saved"] = row.tokens_saved;
  out["worth"] = optional_money<Json>(row.worth);
  out["condensing_cost"] = optional_money<Json>(row.condensing_cost);
  out["saved"] = optional_money<Json>(row.saved);
  out["profit"] = optional_money<Json>(row.profit);
  out["resent_avoided_worth"] = optional_money<Json>(row.resent_avoided_worth);
  out["other_spend"] = money_value<Json>(row.other_spend);
  return out;
}

// Sections that are not set are left out altogether; the session count is the one entry that is
// written in any case.
template <typename Json>
Json summary_json(const StatsSummary& s) {
  Json out = Json::object();
  if (s.compactions) {
    const auto& c = *s.compactions;
    out["compactions"] = Json::object();
    auto& o = out["compactions"];
    o["before"] = c.before;
    o["completed"] = c.completed;
    o["with_open_task"] = c.with_open_task;
    o["without_open_task"] = c.without_open_task;
    o["results_deprioritized"] = c.results_deprioritized;
  }
  if (s.plan_changes) {
    const auto& p = *s.plan_changes;
    auto& o = out["plan_changes"] = Json::object();
    o["started"] = p.started;
    o["advanced"] = p.advanced;
    o["revised"] = p.revised;
    o["finished"] = p.finished;
  }
  out["sessions"] = s.sessions;
  if (s.spent) {
    auto& o = out["spent"] = Json::object();
    o["calls"] = s.spent->calls;
    o["tokens_in"] = s.spent->tokens_in;
    o["tokens_out"] = s.spent->tokens_out;
    o["cost"] = money_value<Json>(s.spent->cost);
  }
  if (s.condensing) {
    const auto& c = *s.condensing;
    auto& o = out["condensing"] = Json::object();
    o["results_condensed"] = c.results_condensed;
    o["tokens_saved"] = c.tokens_saved;
    if (c.worth) o["worth"] = money_value<Json>(*c.worth);
    o["resent_avoided_tokens"] = c.resent_avoided_tokens;
    // Each pair holds a key and the address of an optional, so `*value` tests the optional and
    // `**value` reads the amount. The order of the pairs is the order of the keys in the ordered
    // form.
    for (auto [key, value] : {std::pair{"resent_avoided_worth", &c.resent_avoided_worth}, std::pair{"saved", &c.saved},
                              std::pair{"cost", &c.cost}, std::pair{"profit", &c.profit},
                              std::pair{"evaluate_spend", &c.evaluate_spend}})
      if (*value) o[key] = money_value<Json>(**value);
  }
  if (s.completion_checks) {
    const auto& c = *s.completion_checks;
    auto& o = out["completion_checks"] = Json::object();
    o["run"] = c.run;
    o["passed"] = c.passed;
    o["failed"] = c.failed;
    o["sent_back"] = c.sent_back;
    o["fixed"] = c.fixed;
  }
  if (s.lessons) {
    auto& o = out["lessons"] = Json::object();
    o["saved"] = s.lessons->saved;
    o["recalled"] = s.lessons->recalled;
    o["used"] = s.lessons->used;
  }
  if (s.tool_calls_stopped) out["tool_calls_stopped"] = *s.tool_calls_stopped;
  if (s.events_unchecked) out["events_unchecked"] = *s.events_unchecked;
  if (s.events_partly_checked) out["events_partly_checked"] = *s.events_partly_checked;
  return out;
}

// One template serves both JSON types. With ordered_json the assignments below set the order in
// which keys are printed, while nlohmann::json sorts its keys by name.
template <typename Json>
Json stats_json(const ActivityStats& stats) {
  Json out = Json::object();
  out["from"] = stats.from;
  out["to"] = stats.to;
  out["log"] = stats.log;
  out["log_starts_later"] = stats.log_starts_later;
  out["summary"] = summary_json<Json>(stats.summary);
  // Each reference into `out` is finished with before the next key is added. ordered_json keeps
  // its members in a vector, so a new key may move them and leave an older reference dangling.
  auto& savings = out["savings"] = Json::array();
  for (const auto& row : stats.savings) savings.push_back(savings_json<Json>(row));
  if (stats.savings_total) out["savings_total"] = savings_json<Json>(*stats.savings_total);
  auto& clients = out["by_client"] = Json::array();
  for (const auto& r : stats.by_client) {
    Json o = Json::object();
    o["client"] = r.client;
    o["sessions"] = r.sessions;
    o["events"] = r.events;
    o["errors"] = r.errors;
    o["median_ms"] = optional_ms<Json>(r.median_ms);
    o["p95_ms"] = optional_ms<Json>(r.p95_ms);
    o["calls"] = r.calls;
    o["tokens_in"] = r.tokens_in;
    o["tokens_out"] = r.tokens_out;
    o["cost"] = money_value<Json>(r.cost);
    clients.push_back(std::move(o));
  }
  auto& events = out["by_event"] = Json::array();
  for (const auto& r : stats.by_event) {
    Json o = Json::object();
    o["event"] = r.event;
    o["count"] = r.count;
    o["errors"] = r.errors;
    o["median_ms"] = optional_ms<Json>(r.median_ms);
    o["p95_ms"] = optional_ms<Json>(r.p95_ms);
    events.push_back(std::move(o));
  }
  auto& purposes = out["by_purpose"] = Json::array();
  for (const auto& r : stats.by_purpose) {
    Json o = Json::object();
    o["label"] = r.label;
    o["calls"] = r.calls;
    o["tokens_in"] = r.tokens_in;
    o["tokens_out"] = r.tokens_out;
    o["cost"] = money_value<Json>(r.cost);
    o["waited_ms"] = r.waited_ms;
    purposes.push_back(std::move(o));
  }
  auto& results = out["results"] = Json::array();
  for (const auto& r : stats.results) {
    Json o = Json::object();
    o["mechanic"] = r.mechanic;
    Json outcomes = Json::object();
    for (const auto& [name, n] : r.outcomes) outcomes[name] = n;
    o["outcomes"] = std::move(outcomes);
    results.push_back(std::move(o));
  }
  return out;
}

// Two spaces per level, one member or element per line, `"key": value`.
void write_pretty(std::string& out, const nlohmann::ordered_json& value, int depth) {
  // The writer appends to the same string as the direct `out +=` calls, so the two must stay in
  // the order in which the text is to appear.
  codec::Writer w(out);
  auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  // ordered_json and json share one value_t enum, which is why these case labels fit a value of
  // the other type.
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // An empty object stays on one line as {}. The comma with void() lets the append and the
      // return be one statement in a function that returns nothing.
      if (value.empty()) return out.append("{}"), void();
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        // The comma goes before each member except the first, so none trails after the last.
        // Members sit one level deeper than the braces: at depth 0 a key gets 2 spaces and the
        // closing brace none.
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        w.string(key);
        out += ": ";
        write_pretty(out, member, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) return out.append("[]"), void();
      out += "[\n";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        write_pretty(out, element, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      return w.string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return w.boolean(value.get<bool>());
    // Unsigned numbers have a case of their own because counts above the largest signed 64-bit
    // value would not survive the signed one.
    case nlohmann::json::value_t::number_unsigned:
      return w.u64(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return w.i64(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return w.f64(value.get<double>());
    default:
      return w.null();
  }
}

}  // namespace

Result<std::string> stats_json_text(const ActivityStats& stats) {
  try {
    std::string out;
    // The ordered type is used here so that the text keeps the sequence of keys set in
    // stats_json(). A newline then ends the text.
    write_pretty(out, stats_json<nlohmann::ordered_json>(stats), 0);
    out += '\n';
    return out;
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("The statistics do not serialize"));
  }
}

// Gives the same content as the text form but as a tree with its keys sorted by name, for callers
// that go on working with the values.
Result<nlohmann::json> stats_to_json_tree(const ActivityStats& stats) {
  try {
    return stats_json<nlohmann::json>(stats);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace wendro::activity
