/*
 * Gives the activity totals their JSON form, merges two totals into one and reads the stored
 * totals of imported days. The `Record` tables pair JSON names with struct members, and the decode
 * and encode functions go through the codec with them. A stored row passes from the query to the
 * column decoder, which adds the column number to an error, and then into the returned list. The
 * merge changes its target in place and returns no status.
 */
#include "wendro/activity/totals.hpp"

#include <fmt/format.h>

namespace wendro::codec {

using namespace wendro::activity;

// This and the specializations below must stand before the first codec call that uses them, since
// C++ does not allow specializing a template after it was instantiated. The quoted names are the
// stored form: a member may be renamed freely, but a changed string no longer matches JSON written
// before.
template <>
struct Record<ClientTotals> {
  static constexpr std::string_view display = "ClientTotals";
  static constexpr auto fields = std::tuple{
      required("sessions", &ClientTotals::sessions), required("events", &ClientTotals::events),
      required("errors", &ClientTotals::errors),     required("calls", &ClientTotals::calls),
      required("tokens_in", &ClientTotals::tokens_in), required("tokens_out", &ClientTotals::tokens_out),
      required("cost", &ClientTotals::cost),
  };
};

template <>
struct Record<EventTotals> {
  static constexpr std::string_view display = "EventTotals";
  static constexpr auto fields =
      std::tuple{required("count", &EventTotals::count), required("errors", &EventTotals::errors),
                 defaulted("unchecked", &EventTotals::unchecked).omit_when_empty(),
                 defaulted("partly_checked", &EventTotals::partly_checked).omit_when_empty()};
};

template <>
struct Record<PurposeTotals> {
  static constexpr std::string_view display = "PurposeTotals";
  static constexpr auto fields = std::tuple{
      required("calls", &PurposeTotals::calls),         required("tokens_in", &PurposeTotals::tokens_in),
      required("tokens_out", &PurposeTotals::tokens_out), required("cost", &PurposeTotals::cost),
      required("waited_ms", &PurposeTotals::waited_ms),
  };
};

template <>
struct Record<ModelSavings> {
  static constexpr std::string_view display = "ModelSavings";
  static constexpr auto fields = std::tuple{
      required("condensed", &ModelSavings::condensed),
      required("tokens_saved", &ModelSavings::tokens_saved),
      required("condensing_cost", &ModelSavings::condensing_cost),
      required("cost_unknown", &ModelSavings::cost_unknown),
      required("resent_avoided", &ModelSavings::resent_avoided),
      required("other_spend", &ModelSavings::other_spend),
  };
};

// `savings` is given without a name of its own because its fields join this object, so no field of
// `ModelSavings` may be called `client`, `model` or `sessions`.
template <>
struct Record<ModelTotals> {
  static constexpr std::string_view display = "ModelTotals";
  static constexpr auto fields = std::tuple{
      required("client", &ModelTotals::client),
      optional("model", &ModelTotals::model),
      required("sessions", &ModelTotals::sessions),
      flatten(&ModelTotals::savings),
  };
};

template <>
struct Record<Totals> {
  static constexpr std::string_view display = "Totals";
  static constexpr auto fields = std::tuple{
      required("sessions", &Totals::sessions), required("clients", &Totals::clients),
      required("events", &Totals::events),     required("purposes", &Totals::purposes),
      required("outcomes", &Totals::outcomes), required("models", &Totals::models),
  };
};

template <>
struct Record<SessionFacts> {
  static constexpr std::string_view display = "SessionFacts";
  static constexpr auto fields = std::tuple{
      optional("client", &SessionFacts::client).omit_when_none(),
      defaulted("models", &SessionFacts::models).omit_when_empty(),
  };
};

template <>
struct Record<DayLine> {
  static constexpr std::string_view display = "DayLine";
  static constexpr auto fields = std::tuple{
      required("day", &DayLine::day),
      defaulted("facts", &DayLine::facts),
      flatten(&DayLine::totals),
  };
};

}  // namespace wendro::codec

namespace wendro::activity {

namespace {

// Sessions are united, not counted: {a, b} with 2 events and {b, c} with 3 give three sessions and
// 5 events.
void add_client(ClientTotals& t, const ClientTotals& o) {
  t.sessions.insert(o.sessions.begin(), o.sessions.end());
  t.events += o.events;
  t.errors += o.errors;
  t.calls += o.calls;
  t.tokens_in += o.tokens_in;
  t.tokens_out += o.tokens_out;
  t.cost += o.cost;
}

void add_savings(ModelSavings& t, const ModelSavings& o) {
  t.condensed += o.condensed;
  t.tokens_saved += o.tokens_saved;
  t.condensing_cost += o.condensing_cost;
  // Once unknown on either side, the cost stays unknown in the sum; the amount above then covers
  // just the known part.
  t.cost_unknown = t.cost_unknown || o.cost_unknown;
  t.resent_avoided += o.resent_avoided;
  t.other_spend += o.other_spend;
}

}  // namespace

// Merging the same `other` twice leaves the sessions as they are but doubles the counters, so a
// day must be added once.
void add_totals(Totals& target, const Totals& other) {
  target.sessions.insert(other.sessions.begin(), other.sessions.end());
  for (const auto& [name, c] : other.clients) add_client(target.clients[name], c);
  for (const auto& [name, e] : other.events) {
    // A name new to the target starts from the zeros of the member initializers, so adding into
    // empty totals gives the other's numbers.
    auto& t = target.events[name];
    t.count += e.count;
    t.errors += e.errors;
    t.unchecked += e.unchecked;
    t.partly_checked += e.partly_checked;
  }
  for (const auto& [name, p] : other.purposes) {
    auto& t = target.purposes[name];
    t.calls += p.calls;
    t.tokens_in += p.tokens_in;
    t.tokens_out += p.tokens_out;
    t.cost += p.cost;
    t.waited_ms += p.waited_ms;
  }
  for (const auto& [mechanic, outcomes] : other.outcomes)
    for (const auto& [outcome, n] : outcomes) target.outcomes[mechanic][outcome] += n;
  for (const auto& entry : other.models) {
    // Client and model together are the key. Two absent models match, while an absent one differs
    // from an empty string. Entries appended earlier in this loop are searched too, so duplicates
    // within `other` fold into one.
    auto same = std::find_if(target.models.begin(), target.models.end(), [&](const ModelTotals& m) {
      return m.client == entry.client && m.model == entry.model;
    });
    if (same == target.models.end()) {
      target.models.push_back(entry);
      // The entry went in whole; going on would add its savings a second time, through an iterator
      // that the append may have invalidated.
      continue;
    }
    same->sessions.insert(entry.sessions.begin(), entry.sessions.end());
    add_savings(same->savings, entry.savings);
  }
}

Result<Totals> decode_totals(std::string_view text) { return codec::read_json<Totals>(text); }

Result<Totals> decode_totals_column(const Statement& row, int column) {
  // Null gets its own error here, so it is not reported as text that fails to decode.
  if (row.column_is_null(column)) return fail(fmt::format("column {}: expected text, found null", column));
  auto totals = decode_totals(row.column_text(column));
  if (!totals) return fail(std::move(totals.error()).context(fmt::format("column {} (text) does not hold totals", column)));
  return totals;
}

Result<std::string> totals_json(const Totals& totals) { return codec::to_json_text(totals); }

Result<DayLine> parse_day_line(std::string_view text) { return codec::read_json<DayLine>(text); }

Result<std::string> facts_json(const std::map<std::string, SessionFacts>& facts) {
  return codec::to_json_text(facts);
}

Result<std::vector<std::pair<std::string, Totals>>> read_imported_day_totals(Connection& conn,
                                                                              const std::string& first,
                                                                              const std::string& last) {
  // Both ends are included, and a `first` after `last` gives an empty list, not an error.
  auto stmt = conn.cached("SELECT day,totals FROM imported_days WHERE day BETWEEN ? AND ? ORDER BY day");
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  // Parameters are numbered from 1, result columns from 0, so column 1 below is `totals`.
  if (auto r = s.bind(1, first); !r) return fail(r.error());
  if (auto r = s.bind(2, last); !r) return fail(r.error());
  std::vector<std::pair<std::string, Totals>> days;
  for (;;) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto totals = decode_totals_column(s, 1);
    if (!totals) {
      // The statement is cached and outlives this call: left in the middle of its rows, it would
      // keep its read open and refuse new bindings. One undecodable day fails the whole period,
      // and the days gathered so far are dropped.
      s.reset();
      return fail(totals.error());
    }
    days.emplace_back(s.column_text(0), std::move(*totals));
  }
  s.reset();
  return days;
}

}  // namespace wendro::activity
