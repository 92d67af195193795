/*
 * Turns one activity record into a timeline row and the aggregates kept beside it, so that totals
 * need not be recomputed from the timeline. write_record_rows fills a TimelineRow and a Counts
 * from the record's variant, inserts the timeline row, and then uses its id for the per-kind
 * tables and the session counts. The timeline row has to come first, because the contributions
 * view and the model marks read it back. Every step returns its error at once, and rows already
 * written are left to the caller's transaction. Timeline rows keep the real session id, while
 * several aggregates use a booked owner that is empty for authorizer sessions.
 */
#include "wendro/activity/rows.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wendro::activity {

namespace {

constexpr std::string_view kAuthorizerPrefix = "authorizer-agent-";

bool is_authorizer_session(std::string_view session) { return session.starts_with(kAuthorizerPrefix); }

// Aggregates that use this owner collect all authorizer sessions under one empty owner instead of
// one row per session. The timeline and the model tables use the unbooked id, so the two must not
// be mixed up when a table is joined or updated.
std::string booked(const std::string& session) { return is_authorizer_session(session) ? std::string() : session; }

// SQLite integers are signed 64-bit, so an unsigned value above 9223372036854775807 would turn
// negative in the cast. Such a value is refused with `name` in the message; the maximum itself
// still passes.
Result<std::int64_t> in_range(std::uint64_t value, std::string_view name) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(fmt::format("{} exceeds the SQLite INTEGER range", name));
  }
  return static_cast<std::int64_t>(value);
}

// An empty list becomes the text "[]", not null, so a null items or tools column means that the
// record kind does not set it.
std::string json_texts(const Texts& items) { return nlohmann::json(items).dump(); }

// The columns of one timeline row; absent values are null.
struct TimelineRow {
  std::string owner_kind;
  std::optional<std::string> owner;
  bool permanent = false;
  std::optional<std::string> name, detail, message, items, tools, model;
  std::optional<std::int64_t> ms, tokens_in, tokens_out, reasoning_tokens, waited, n;
  std::optional<double> cost;
};

// The overloads let one generic lambda bind every column type. Integers and doubles need the
// explicit null branch; the string overload hands the optional on to the statement.
Status bind_opt(Statement& stmt, int index, const std::optional<std::int64_t>& value) {
  return value ? stmt.bind(index, *value) : stmt.bind_null(index);
}
Status bind_opt(Statement& stmt, int index, const std::optional<double>& value) {
  return value ? stmt.bind(index, *value) : stmt.bind_null(index);
}
Status bind_opt(Statement& stmt, int index, const std::optional<std::string>& value) {
  return stmt.bind(index, value);
}

// Inserts the row and returns its rowid. The id is read directly after the insert, before any
// other insert on this connection can replace it.
Result<std::int64_t> insert_timeline(Connection& conn, const std::string& day, const std::string& at,
                                     std::string_view kind, const TimelineRow& row) {
  auto stmt = conn.cached(
      "INSERT INTO timeline (day,at,owner,kind,permanent,name,detail,message,items,tools,model,ms,tokens_in,"
      "tokens_out,reasoning_tokens,cost,waited,n) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  Status st;
  int i = 0;
  // Binds the next placeholder and counts up by itself, so the calls below must stay in the order
  // of the column list above. After the first failure the remaining calls do nothing, and that
  // first error is the one reported.
  auto b = [&](const auto& value) {
    if (st) st = bind_opt(s, ++i, value);
  };
  b(std::optional<std::string>(day));
  b(std::optional<std::string>(at));
  b(row.owner);
  b(std::optional<std::string>(std::string(kind)));
  b(std::optional<std::int64_t>(row.permanent ? 1 : 0));
  b(row.name);
  b(row.detail);
  b(row.message);
  b(row.items);
  b(row.tools);
  b(row.model);
  b(row.ms);
  b(row.tokens_in);
  b(row.tokens_out);
  b(row.reasoning_tokens);
  b(row.cost);
  b(row.waited);
  b(row.n);
  if (!st) return fail(st.error());
  if (auto r = s.run(); !r) return fail(r.error());
  return conn.last_insert_rowid();
}

// Adds one sample to the histogram row for day, kind, name and bucket. The first sample creates
// the row with n=1; later ones add to n, errors and cost and raise max_ms if they are slower. The
// bucket only holds a rounded-down duration, so max_ms keeps the exact slowest one.
Status record_latency_sample(Connection& conn, const std::string& day, std::string_view kind,
                             const std::string& name, std::uint64_t ms, bool error, double cost) {
  auto bucket = in_range(latency_bucket(ms), "latency bucket");
  if (!bucket) return fail(bucket.error());
  auto max_ms = in_range(ms, "latency ms");
  if (!max_ms) return fail(max_ms.error());
  auto stmt = conn.cached(
      "INSERT INTO latency VALUES (?1,?2,?3,?4,1,?5,?6,?7) ON CONFLICT(day,kind,name,bucket) DO UPDATE SET "
      "n=n+1,errors=errors+excluded.errors,cost=cost+excluded.cost,max_ms=MAX(max_ms,excluded.max_ms)");
  if (!stmt) return fail(stmt.error());
  return run(**stmt, day, kind, name, *bucket, std::int64_t{error ? 1 : 0}, cost, *max_ms);
}

// The model-usage part of one call or outcome row; the view gives nothing
// for rows that contribute nothing.
Status add_model_part(Connection& conn, std::int64_t id) {
  // The id selects a timeline row that must already be inserted. The WHERE clause also matters to
  // the parser: after INSERT ... SELECT, SQLite needs one to tell ON CONFLICT from a join
  // condition.
  auto stmt = conn.cached(
      "INSERT INTO model_parts SELECT day,owner,mark,condensed,saved,avoided,shortening,other,unknown_cost,1 "
      "FROM contributions WHERE id=?1 ON CONFLICT(day,owner,mark) DO UPDATE SET "
      "condensed=condensed+excluded.condensed,saved=saved+excluded.saved,avoided=avoided+excluded.avoided,"
      "shortening=shortening+excluded.shortening,other=other+excluded.other,"
      "unknown_cost=unknown_cost+excluded.unknown_cost,samples=samples+excluded.samples");
  if (!stmt) return fail(stmt.error());
  return run(**stmt, id);
}

// The contributions of one day and owner from `at` on, grouped under the
// marks in force; `sign` -1 subtracts them from the parts, +1 adds them.
Status shift_model_parts(Connection& conn, const std::string& day, const std::string& owner,
                         const std::string& at, int sign) {
  // Subtracting updates existing parts from a per-mark sum, and adding is an upsert because the
  // new mark may not have a part yet. Both directions must cover the same rows, `at` included, and
  // the same columns, or a move would change the totals. Only the sign's direction counts, not its
  // size.
  std::string sql = sign < 0
      ? "UPDATE model_parts SET condensed=condensed-g.c,saved=saved-g.s,avoided=avoided-g.a,"
        "shortening=shortening-g.sh,other=other-g.o,unknown_cost=unknown_cost-g.u,samples=samples-g.n "
        "FROM (SELECT mark,SUM(condensed) c,SUM(saved) s,SUM(avoided) a,SUM(shortening) sh,SUM(other) o,"
        "SUM(unknown_cost) u,COUNT(*) n FROM contributions WHERE day=?1 AND owner=?2 AND at>=?3 GROUP BY mark) g "
        "WHERE model_parts.day=?1 AND model_parts.owner=?2 AND model_parts.mark=g.mark"
      : "INSERT INTO model_parts SELECT day,owner,mark,SUM(condensed),SUM(saved),SUM(avoided),SUM(shortening),"
        "SUM(other),SUM(unknown_cost),COUNT(*) FROM contributions WHERE day=?1 AND owner=?2 AND at>=?3 "
        "GROUP BY day,owner,mark ON CONFLICT(day,owner,mark) DO UPDATE SET "
        "condensed=condensed+excluded.condensed,saved=saved+excluded.saved,avoided=avoided+excluded.avoided,"
        "shortening=shortening+excluded.shortening,other=other+excluded.other,"
        "unknown_cost=unknown_cost+excluded.unknown_cost,samples=samples+excluded.samples";
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(stmt.error());
  return run(**stmt, day, owner, at);
}

// Keeps model_marks, the points in time from which a session's usage belongs to a model. A mark is
// needed only where the model changes. An event older than usage already recorded also has to move
// that usage, since it was added under the earlier mark. The event's own timeline row, `id`, must
// already exist.
Status record_model_mark(Connection& conn, const std::string& day, const std::string& owner, const std::string& at,
                         const std::string& model, std::int64_t id) {
  // Finds the mark in force at this time, with the greatest model name winning a tie. Times are
  // bound as text, so "latest" holds only while their format sorts chronologically.
  auto prev = conn.cached(
      "SELECT model FROM model_marks WHERE day=? AND owner=? AND at<=? ORDER BY at DESC,model DESC LIMIT 1");
  if (!prev) return fail(prev.error());
  Statement& p = **prev;
  if (auto r = p.bind(1, day); !r) return r;
  if (auto r = p.bind(2, owner); !r) return r;
  if (auto r = p.bind(3, at); !r) return r;
  auto row = p.step();
  if (!row) return fail(row.error());
  // With no earlier mark, or a null model, this stays false and the event goes on to set a mark.
  bool same = *row && !p.column_is_null(0) && p.column_text(0) == model;
  p.reset();
  if (same) return {};

  // Looks for other rows at or after this time, including the same instant. The event's own row is
  // already in the timeline and would always match, hence the id exclusion.
  auto later = conn.cached(
      "SELECT EXISTS(SELECT 1 FROM timeline WHERE day=?1 AND owner=?2 AND at>=?3 AND id!=?4 "
      "AND kind IN ('call','outcome','event'))");
  if (!later) return fail(later.error());
  Statement& l = **later;
  if (auto r = l.bind(1, day); !r) return r;
  if (auto r = l.bind(2, owner); !r) return r;
  if (auto r = l.bind(3, at); !r) return r;
  if (auto r = l.bind(4, id); !r) return r;
  auto any = l.step();
  if (!any) return fail(any.error());
  bool has_later = *any && l.column_int(0) != 0;
  l.reset();

  // Nothing recorded so far lies under the new mark, so no usage has to move and the mark can
  // simply be added.
  if (!has_later) {
    auto insert = conn.cached("INSERT OR IGNORE INTO model_marks VALUES (?,?,?,?)");
    if (!insert) return fail(insert.error());
    return run(**insert, day, owner, at, model);
  }
  // An event reports a model at a time that is not the latest: move the
  // usage from `at` on to the marks in force after the change.
  if (auto r = shift_model_parts(conn, day, owner, at, -1); !r) return r;
  // Parts emptied by the subtraction would otherwise stay behind as rows without samples.
  auto drop = conn.prepare("DELETE FROM model_parts WHERE day=?1 AND owner=?2 AND samples=0");
  if (!drop) return fail(drop.error());
  if (auto r = run(*drop, day, owner); !r) return r;
  // Two marks can be needed, because events repeating the current model leave none. Say A is
  // reported at 10:00 and 10:20, so only 10:00 has a mark, and then B arrives late for 10:10.
  // LIMIT 2 adds B at 10:10 and A at 10:20; with only the first, the usage after 10:20 would count
  // for B.
  auto marks = conn.prepare(
      "INSERT OR IGNORE INTO model_marks SELECT day,owner,at,MAX(model) FROM timeline "
      "WHERE day=?1 AND owner=?2 AND at>=?3 AND kind='event' AND model IS NOT NULL "
      "GROUP BY at ORDER BY at LIMIT 2");
  if (!marks) return fail(marks.error());
  if (auto r = run(*marks, day, owner, at); !r) return r;
  return shift_model_parts(conn, day, owner, at, +1);
}

// The values of one session_counts row.
struct Counts {
  std::optional<std::string> client, version, model, project;
  bool event_project = false;
  std::uint64_t turns = 0, pass = 0, gaps = 0, unsettled = 0, indeterminate = 0;
  std::uint64_t sent_back = 0, fixed = 0, stopped = 0, missed = 0, errors = 0;
  double cost = 0;
};

// Merges one record into the counts of its session. Client and version keep the first value given,
// model takes the latest one written. A project from an event replaces any other, while one from
// another record kind only fills a gap. The *_seq columns hold the timeline id that came with the
// value.
Status write_session_counts(Connection& conn, const std::string& day, const std::string& owner,
                            const std::string& at, std::int64_t id, const Counts& c) {
  // The order is tied to the placeholders: the first nine values go to ?10 to ?18, and errors, the
  // last, goes to ?20 because cost takes ?19. The names serve only for the range error.
  std::array<std::pair<std::uint64_t, std::string_view>, 10> numbers{{{c.turns, "turns"},
                                                                     {c.pass, "check_pass"},
                                                                     {c.gaps, "check_gaps"},
                                                                     {c.unsettled, "check_unsettled"},
                                                                     {c.indeterminate, "check_indeterminate"},
                                                                     {c.sent_back, "sent_back"},
                                                                     {c.fixed, "fixed"},
                                                                     {c.stopped, "stopped"},
                                                                     {c.missed, "missed"},
                                                                     {c.errors, "errors"}}};
  std::array<std::int64_t, 10> values{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto v = in_range(numbers[i].first, numbers[i].second);
    if (!v) return fail(v.error());
    values[i] = *v;
  }
  // In DO UPDATE, unqualified columns mean the row before the update. So client_seq and
  // project_seq can still test the old client and project, although those are assigned in the same
  // statement.
  auto stmt = conn.cached(
      "INSERT INTO session_counts VALUES (?1,?2,?3,?3,?4,?5,?6,?7,?5,?8,?5,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,"
      "?19,?20) ON CONFLICT(day,session) DO UPDATE SET "
      "first=MIN(first,excluded.first),last=MAX(last,excluded.last),"
      "client=COALESCE(client,excluded.client),"
      "client_seq=CASE WHEN client IS NOT NULL THEN client_seq ELSE excluded.client_seq END,"
      "version=COALESCE(version,excluded.version),"
      "model=COALESCE(excluded.model,model),"
      "model_seq=CASE WHEN excluded.model IS NOT NULL THEN excluded.model_seq ELSE model_seq END,"
      "project=CASE WHEN excluded.event_project=1 THEN excluded.project ELSE COALESCE(project,excluded.project) END,"
      "project_seq=CASE WHEN excluded.event_project=1 OR project IS NULL THEN excluded.project_seq "
      "ELSE project_seq END,"
      "event_project=MAX(event_project,excluded.event_project),turns=turns+excluded.turns,"
      "pass=pass+excluded.pass,gaps=gaps+excluded.gaps,unsettled=unsettled+excluded.unsettled,"
      "indeterminate=indeterminate+excluded.indeterminate,sent_back=sent_back+excluded.sent_back,"
      "fixed=fixed+excluded.fixed,stopped=stopped+excluded.stopped,missed=missed+excluded.missed,"
      "cost=cost+excluded.cost,errors=errors+excluded.errors");
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  auto once = [&](const std::string& row_day) -> Status {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and this one
    // runs up to twice.
    s.reset();
    Status st;
    auto b = [&](int index, const auto& value) {
      if (st) st = s.bind(index, value);
    };
    b(1, row_day);
    b(2, owner);
    b(3, at);
    b(4, c.client);
    b(5, id);
    b(6, c.version);
    b(7, c.model);
    b(8, c.project);
    b(9, std::int64_t{c.event_project ? 1 : 0});
    for (int i = 0; i < 9; ++i) b(10 + i, values[static_cast<std::size_t>(i)]);
    b(19, c.cost);
    b(20, values[9]);
    if (!st) return st;
    return s.run();
  };
  // A record with an owner is counted twice: in the row of its day and in a row with an empty day,
  // which adds up the session over all days. Without an owner there is no single session to total,
  // so only the day row is written.
  if (auto r = once(day); !r) return r;
  if (owner.empty()) return {};
  return once(std::string());
}

}  // namespace

// Only these four gate outcomes are verdicts. Others, such as "sent_back" and "fixed", give
// nothing, and so do the same words from another mechanic. write_record_rows also uses the result
// to decide whether an outcome row is permanent.
std::optional<CheckVerdict> gate_outcome_verdict(std::string_view mechanic, std::string_view outcome) {
  if (mechanic != "gate") return std::nullopt;
  if (outcome == "check_pass") return CheckVerdict::pass;
  if (outcome == "check_gaps") return CheckVerdict::gaps;
  if (outcome == "check_unsettled") return CheckVerdict::unsettled;
  if (outcome == "check_indeterminate") return CheckVerdict::indeterminate;
  return std::nullopt;
}

bool distill_outcome_is_permanent(std::string_view mechanic, std::string_view outcome) {
  return mechanic == "distill" && (outcome == "lessons" || outcome == "experiences" || outcome == "orientation");
}

// Values below 64 are their own bucket, which also keeps the shift below from going negative.
// Larger ones lose their low bits: for 1000, high is 9, the mask is 15 and the bucket is 992,
// shared by 992 to 1007. A bucket is thus never wider than 1/32 of its lower bound.
std::uint64_t latency_bucket(std::uint64_t ms) {
  if (ms < 64) return ms;
  int high = std::bit_width(ms) - 1;
  std::uint64_t mask = (std::uint64_t{1} << (high - 5)) - 1;
  return ms & ~mask;
}

// A call can be marked failed without a failure kind, which gives the general message. An unknown
// kind falls back to the last entry, so "other" must stay last and the array size must match the
// entries; a spare slot would make the fallback empty.
std::string_view failed_call_message(const std::optional<std::string>& failure) {
  if (!failure) return "The model call failed or timed out.";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> messages{{
      {"timeout", "The model call failed: timed out."},
      {"rate_limit", "The model call failed: rate limited (429)."},
      {"out_of_credit", "The model call failed: out of credit (402)."},
      {"auth", "The model call failed: not authorized (401/403)."},
      {"provider_error", "The model call failed: provider server error (5xx)."},
      {"request_too_large", "The model call failed: request too large."},
      {"unreadable_answer", "The model call failed: the answer could not be read."},
      {"cancelled", "The model call failed: cancelled."},
      {"other", "The model call failed: other error."},
  }};
  for (const auto& [kind, message] : messages)
    if (kind == *failure) return message;
  return messages.back().second;
}

// Works in two passes over the record: the first only fills `row`, `counts` and the two owner
// names, the second writes. Most range checks therefore fail before anything is written, but the
// counts are checked at the very end, so an error can still leave rows for the caller to roll
// back.
Result<std::int64_t> write_record_rows(Connection& conn, const Record& record, const std::string& day) {
  TimelineRow row;
  Counts counts;
  std::string owner;  // booked
  std::string plain;
  if (const auto* e = std::get_if<EventRecord>(&record)) {
    plain = e->session;
    owner = booked(plain);
    row.owner = plain;
    row.permanent = e->error.has_value();
    row.name = e->event;
    row.message = e->error;
    row.items = json_texts(e->effects);
    row.tools = json_texts(e->tools);
    row.model = e->model;
    auto ms = in_range(e->ms, "event ms");
    if (!ms) return fail(ms.error());
    row.ms = *ms;
    counts.client = e->client;
    counts.version = e->client_version;
    counts.model = e->model;
    counts.project = e->project;
    // Marks the project as coming from an event, which lets it override one that an injection,
    // denial, missed or stored record supplied.
    counts.event_project = e->project.has_value();
    counts.turns = e->event == "turn.end" ? 1 : 0;
    counts.errors = e->error ? 1 : 0;
  } else if (const auto* c = std::get_if<CallRecord>(&record)) {
    plain = c->session.value_or("");
    owner = booked(plain);
    row.owner = c->session;
    // A failure kind counts as a failure even when the flag is not set. The second pass uses the
    // same test, so the row, the error count and the latency sample agree.
    bool failed = c->failed || c->failure.has_value();
    row.permanent = failed;
    row.name = c->label;
    if (failed) {
      row.message = std::string(failed_call_message(c->failure));
      if (c->cause) *row.message += " " + *c->cause;
    }
    row.tools = json_texts(c->tools);
    row.model = c->model;
    auto ms = in_range(c->ms, "call ms");
    auto in = in_range(c->input_tokens, "input_tokens");
    auto out = in_range(c->output_tokens, "output_tokens");
    auto reasoning = in_range(c->reasoning_tokens, "reasoning_tokens");
    // All four conversions are checked before any is dereferenced; the first one out of range, in
    // this order, gives the error.
    for (auto* r : {&ms, &in, &out, &reasoning})
      if (!*r) return fail(r->error());
    row.ms = *ms;
    row.tokens_in = *in;
    row.tokens_out = *out;
    row.reasoning_tokens = *reasoning;
    row.cost = c->cost;
    // In the timeline this is a yes/no flag. The waited column of the calls table is different: it
    // sums the milliseconds of blocking calls.
    row.waited = c->blocking ? 1 : 0;
    counts.cost = c->cost;
    counts.errors = failed ? 1 : 0;
  } else if (const auto* o = std::get_if<OutcomeRecord>(&record)) {
    plain = o->session;
    owner = booked(plain);
    row.owner = plain;
    row.permanent = gate_outcome_verdict(o->mechanic, o->outcome) || distill_outcome_is_permanent(o->mechanic, o->outcome);
    row.name = o->mechanic;
    row.detail = o->outcome;
    auto n = in_range(o->count, "outcome count");
    if (!n) return fail(n.error());
    row.n = *n;
    // An outcome can stand for several cases, so its count is added rather than 1.
    if (o->mechanic == "gate") {
      if (o->outcome == "check_pass") counts.pass = o->count;
      if (o->outcome == "check_gaps") counts.gaps = o->count;
      if (o->outcome == "check_unsettled") counts.unsettled = o->count;
      if (o->outcome == "check_indeterminate") counts.indeterminate = o->count;
      if (o->outcome == "sent_back") counts.sent_back = o->count;
      if (o->outcome == "fixed") counts.fixed = o->count;
    }
    if (o->mechanic == "authorize" && o->outcome == "blocked") counts.stopped = o->count;
  } else if (const auto* i = std::get_if<InjectionRecord>(&record)) {
    plain = i->session;
    owner = booked(plain);
    row.owner = plain;
    row.permanent = true;
    row.items = json_texts(i->lessons);
    row.tools = json_texts(i->rules);
    counts.project = i->project;
  } else if (const auto* d = std::get_if<DenialRecord>(&record)) {
    plain = d->session;
    owner = booked(plain);
    row.owner = plain;
    row.permanent = true;
    row.name = d->rule;
    row.detail = d->tool;
    row.message = d->reason;
    counts.project = d->project;
    // Denials by the rule "authorizer" add nothing here; the authorizer's share of `stopped` comes
    // from the "blocked" outcomes of the authorize mechanic above.
    counts.stopped = d->rule != "authorizer" ? 1 : 0;
  } else if (const auto* m = std::get_if<MissedRecord>(&record)) {
    plain = m->session;
    owner = booked(plain);
    row.owner = plain;
    row.permanent = true;
    row.name = m->lesson;
    counts.project = m->project;
    counts.missed = 1;
  } else if (const auto* k = std::get_if<CheckRecord>(&record)) {
    plain = k->session;
    owner = booked(plain);
    row.owner = plain;
    row.permanent = true;
    // The verdict goes only into the timeline. The pass, gaps, unsettled and indeterminate counts
    // come from gate outcomes, so adding them here as well would count twice wherever both records
    // exist.
    row.name = std::string(verdict_name(k->verdict));
    row.items = json_texts(k->findings);
  } else if (const auto* s = std::get_if<StoredRecord>(&record)) {
    plain = s->session;
    owner = booked(plain);
    row.owner = plain;
    row.permanent = true;
    row.items = json_texts(s->lessons);
    counts.project = s->project;
  }
  const std::string& at = record_at(record);
  // The id returned here is used below for the model mark, the model part and the *_seq columns,
  // so no aggregate may be written earlier.
  auto id = insert_timeline(conn, day, at, record_kind(record), row);
  if (!id) return fail(id.error());

  if (const auto* e = std::get_if<EventRecord>(&record)) {
    if (e->client) {
      auto stmt = conn.cached("INSERT OR IGNORE INTO clients VALUES (?,?)");
      if (!stmt) return fail(stmt.error());
      if (auto r = run(**stmt, plain, *e->client); !r) return fail(r.error());
    }
    if (e->model) {
      // Passes the unbooked session, because the function looks up timeline rows by owner and
      // those carry the real id.
      if (auto r = record_model_mark(conn, day, plain, at, *e->model, *id); !r) return fail(r.error());
    }
    std::string client = e->client.value_or("unknown");
    auto stmt = conn.cached(
        "INSERT INTO events VALUES (?,?,?,?,?,1,?) ON CONFLICT(day,owner,has_owner,client,name) DO UPDATE SET "
        "n=n+1,errors=errors+excluded.errors");
    if (!stmt) return fail(stmt.error());
    // The flag separates authorizer events, booked under the empty owner, from events of a session
    // whose own id is empty.
    if (auto r = run(**stmt, day, owner, std::int64_t{is_authorizer_session(plain) ? 0 : 1}, client, e->event,
                     std::int64_t{e->error ? 1 : 0});
        !r)
      return fail(r.error());
    // Each event gives two samples, one under its name and one under its client, so the two kinds
    // must not be summed together. Without a client the name is "unknown", while the session
    // counts keep null.
    if (auto r = record_latency_sample(conn, day, "event", e->event, e->ms, e->error.has_value(), 0); !r)
      return fail(r.error());
    if (auto r = record_latency_sample(conn, day, "client", client, e->ms, e->error.has_value(), 0); !r)
      return fail(r.error());
    if (e->unchecked) {
      auto skipped = conn.cached(
          "INSERT INTO skipped_checks VALUES (?,?,?,1) ON CONFLICT(day,owner,event) DO UPDATE SET n=n+1");
      if (!skipped) return fail(skipped.error());
      if (auto r = run(**skipped, day, owner, e->event); !r) return fail(r.error());
    }
    if (e->partly_checked) {
      auto partial = conn.cached(
          "INSERT INTO partial_checks VALUES (?,?,?,1) ON CONFLICT(day,owner,event) DO UPDATE SET n=n+1");
      if (!partial) return fail(partial.error());
      if (auto r = run(**partial, day, owner, e->event); !r) return fail(r.error());
    }
  } else if (const auto* c = std::get_if<CallRecord>(&record)) {
    bool failed = c->failed || c->failure.has_value();
    auto waited = in_range(c->blocking ? c->ms : 0, "waited ms");
    if (!waited) return fail(waited.error());
    auto stmt = conn.cached(
        "INSERT INTO calls VALUES (?,?,?,?,1,?,?,?,?,?) ON CONFLICT(day,owner,has_owner,purpose) DO UPDATE SET "
        "n=n+1,tokens_in=tokens_in+excluded.tokens_in,tokens_out=tokens_out+excluded.tokens_out,"
        "reasoning_tokens=reasoning_tokens+excluded.reasoning_tokens,cost=cost+excluded.cost,"
        "waited=waited+excluded.waited");
    if (!stmt) return fail(stmt.error());
    // Unlike events, calls are stored under the real session id, also for the authorizer. The flag
    // tells a call without a session from one whose session id is empty.
    if (auto r = run(**stmt, day, plain, std::int64_t{c->session ? 1 : 0}, c->label, *row.tokens_in, *row.tokens_out,
                     *row.reasoning_tokens, c->cost, *waited);
        !r)
      return fail(r.error());
    if (auto r = record_latency_sample(conn, day, "call", c->label, c->ms, failed, c->cost); !r)
      return fail(r.error());
    if (auto r = add_model_part(conn, *id); !r) return fail(r.error());
  } else if (const auto* o = std::get_if<OutcomeRecord>(&record)) {
    auto stmt = conn.cached(
        "INSERT INTO outcomes VALUES (?,?,?,?,?) ON CONFLICT(day,owner,mechanic,outcome) DO UPDATE SET "
        "n=n+excluded.n");
    if (!stmt) return fail(stmt.error());
    if (auto r = run(**stmt, day, owner, o->mechanic, o->outcome, *row.n); !r) return fail(r.error());
    if (auto r = add_model_part(conn, *id); !r) return fail(r.error());
  } else if (const auto* i = std::get_if<InjectionRecord>(&record)) {
    auto stmt = conn.cached("INSERT OR IGNORE INTO given_keys VALUES (?,?,?,?)");
    if (!stmt) return fail(stmt.error());
    // The same key given again on the same day to the same session is ignored, so the table holds
    // distinct keys and not the number of injections.
    for (const auto& key : i->lessons)
      if (auto r = run(**stmt, day, plain, "lesson", key); !r) return fail(r.error());
    for (const auto& key : i->rules)
      if (auto r = run(**stmt, day, plain, "rule", key); !r) return fail(r.error());
  }
  // Runs for every record kind, even with all counts at zero, because it also widens the session's
  // first and last times.
  if (auto r = write_session_counts(conn, day, owner, at, *id, counts); !r) return fail(r.error());
  return *id;
}

}  // namespace wendro::activity
