// The record views the team's record pages read: overview, sessions, one
// session's timeline, missed lessons and the sessions of one lesson.
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "wendro/instance/views.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/ui/views.hpp"

namespace wendro::instance {

namespace {

// Turns the stored injection and verdict reports into the JSON answers of the record pages. A view
// reads its rows through `read_injections` and `read_verdicts`, in most cases folds them into one
// `SessionActivity` per person and session, then adds names and titles and serialises the result.
// Both readers hold the store's lock until they return, and the later lookups go through the same
// store, so no lookup may start while a lock is held: the mutex is not recursive. A damaged list
// or an unknown person fails the whole answer with a 500 instead of dropping a row.
struct InjectionRow {
  std::string person, session, project, at;
  std::vector<std::string> lessons, rules, denied, missed;
};
// `passed` has no value when the column is NULL, which is counted as an indeterminate check and
// not as a failed one.
struct VerdictRow {
  std::string person, session, at;
  std::optional<bool> passed;
};

// The sets hold each lesson or rule once however many reports name it, while `stopped` and
// `missed` count each mention. Two reports that both give lesson a and both miss lesson b yield
// one lesson given and two missed.
struct SessionActivity {
  std::string first, last;
  std::optional<std::string> project;
  std::set<std::string> lessons, rules;
  std::uint64_t stopped = 0;
  std::uint32_t missed = 0, checks_count = 0;
  ui::CheckCounts checks;
};
using Groups = std::map<std::pair<std::string, std::string>, SessionActivity>;
using Names = std::unordered_map<std::string, std::string>;

// The result is compared as text with the stored times, which works because the fixed-width UTC
// form sorts in time order. With 7 days and a clock at 2024-03-10T12:00:05.9 it gives
// 2024-03-03T12:00:05Z. The product is taken in 64 bits, since 32 unsigned bits would overflow
// from 49,711 days on.
std::string period_start(std::uint32_t days, std::chrono::system_clock::time_point now) {
  auto start = std::chrono::floor<std::chrono::seconds>(now) - std::chrono::seconds(std::int64_t{days} * 86'400);
  return date::format("%Y-%m-%dT%H:%M:%SZ", start);
}

Result<std::vector<std::string>> string_list(const std::string& text) {
  // With exceptions switched off, broken JSON comes back as a discarded value, which is not an
  // array, so the next test covers both bad syntax and a wrong type.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return fail("a stored report list is not a JSON array of strings");
  std::vector<std::string> out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return fail("a stored report list is not a JSON array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// `where` is pasted into the statement as it stands, so it has to be fixed SQL text; values belong
// in `params`, where the first one becomes ?1.
Result<std::vector<InjectionRow>> read_injections(InstanceStore& store, const std::string& where,
                                                  const std::vector<std::optional<std::string>>& params) {
  auto db = store.lock();
  auto stmt = db->prepare("SELECT person_id, session, project, at, lessons, rules, denied, missed FROM injections " +
                          where);
  if (!stmt) return fail(stmt.error());
  for (std::size_t i = 0; i < params.size(); ++i) (void)stmt->bind(static_cast<int>(i + 1), params[i]);
  std::vector<InjectionRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    InjectionRow r{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3), {}, {}, {}, {}};
    // The order of these pointers must match columns 4 to 7 of the SELECT, or the lists would be
    // swapped without an error.
    std::vector<std::string>* lists[] = {&r.lessons, &r.rules, &r.denied, &r.missed};
    for (int c = 0; c < 4; ++c) {
      auto list = string_list(stmt->column_text(4 + c));
      if (!list) return fail(list.error());
      *lists[c] = std::move(*list);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Works like `read_injections`, with the same rules for `where` and `params`, and likewise keeps
// the lock until the last row is copied out.
Result<std::vector<VerdictRow>> read_verdicts(InstanceStore& store, const std::string& where,
                                              const std::vector<std::optional<std::string>>& params) {
  auto db = store.lock();
  auto stmt = db->prepare("SELECT person_id, session, at, passed FROM verdicts " + where);
  if (!stmt) return fail(stmt.error());
  for (std::size_t i = 0; i < params.size(); ++i) (void)stmt->bind(static_cast<int>(i + 1), params[i]);
  std::vector<VerdictRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    std::optional<bool> passed;
    // NULL has to be tested before the integer is read, otherwise an undecided check could not be
    // told from a failed one.
    if (!stmt->column_is_null(3)) passed = stmt->column_int(3) != 0;
    rows.push_back(VerdictRow{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), passed});
  }
  return rows;
}

// ?1 is the start of the period and ?2 the person; a NULL person switches the second condition off
// and so selects everyone. Ordering by id fixes which project a session gets and the order of the
// missed lessons.
constexpr const char* kSince = "WHERE at >= ?1 AND (?2 IS NULL OR person_id = ?2) ORDER BY id";

void widen_times(SessionActivity& g, const std::string& at) {
  // An empty `first` means that no time was seen yet. `last` needs no such test, because an empty
  // string sorts before any time.
  if (g.first.empty() || at < g.first) g.first = at;
  if (at > g.last) g.last = at;
}

// Keep this mapping in step with the verdict chosen in `session_detail`, so that a session's
// counts agree with its timeline.
void count_check(ui::CheckCounts& checks, const std::optional<bool>& passed) {
  if (!passed)
    ++checks.indeterminate;
  else if (*passed)
    ++checks.pass;
  else
    ++checks.gaps;
}

// The key is the person together with the session, so two people who report the same session id
// stay apart. A session known only from verdicts gets a group too, with no project, lessons or
// rules.
Groups group_session_activity(const std::vector<InjectionRow>& injections, const std::vector<VerdictRow>& verdicts) {
  Groups groups;
  for (const auto& r : injections) {
    auto& g = groups[{r.person, r.session}];
    widen_times(g, r.at);
    // The first injection row decides the project; later rows of the session do not change it,
    // even when they name another.
    if (!g.project) g.project = r.project;
    g.lessons.insert(r.lessons.begin(), r.lessons.end());
    g.rules.insert(r.rules.begin(), r.rules.end());
    g.stopped += r.denied.size();
    g.missed += static_cast<std::uint32_t>(r.missed.size());
  }
  for (const auto& r : verdicts) {
    auto& g = groups[{r.person, r.session}];
    widen_times(g, r.at);
    ++g.checks_count;
    count_check(g.checks, r.passed);
  }
  return groups;
}

Result<Names> load_person_names(InstanceStore& store) {
  auto list = person_names(store);
  // Only the message survives the change from an API failure to a plain error; the callers wrap it
  // in a 500 again.
  if (!list) return fail(Error(list.error().message));
  return Names(list->begin(), list->end());
}

// Removed people are still in `names`, so their old reports resolve. An id that is absent
// altogether is treated as damaged data.
Result<ui::PersonRef> person_ref_for(const Names& names, const std::string& id) {
  auto it = names.find(id);
  if (it == names.end()) return fail("a report names a person the database does not hold: " + id);
  return ui::PersonRef{id, it->second};
}

Result<ui::SessionSummary> session_summary_for(const Names& names, const std::string& person, const std::string& session,
                                               const SessionActivity& g) {
  auto ref = person_ref_for(names, person);
  if (!ref) return fail(ref.error());
  ui::SessionSummary s;
  s.session = session;
  s.project = g.project;
  s.person = *ref;
  s.first = g.first;
  s.last = g.last;
  // One verdict counts as one turn, so a session with injections but no checks shows 0 turns.
  s.turns = g.checks_count;
  s.checks = g.checks;
  s.calls_stopped = g.stopped;
  s.lessons_given = g.lessons.size();
  s.rules_applied = g.rules.size();
  s.lessons_missed = g.missed;
  return s;
}

// Latest activity comes first. Sessions that end in the same second are ordered by session id,
// which keeps the list steady between requests.
void sort_sessions(std::vector<ui::SessionSummary>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.last != b.last) return a.last > b.last;
    return a.session < b.session;
  });
}

// Title and scope only of a lesson the caller may see: another person's
// local lesson is told as one that is no longer stored.
Result<ui::LessonRef> lesson_ref_for(InstanceStore& store, const Caller& caller, const std::string& id) {
  auto row = find_lesson_row(store, id);
  if (!row) return fail(row.error());
  ui::LessonRef ref{id, std::nullopt, std::nullopt};
  const PersonCaller* person = person_of(caller);
  // The admin has no `PersonCaller` and so sees each stored lesson. For a person, a local lesson
  // needs a matching author; otherwise the reference carries the bare id, exactly as for a lesson
  // that was not found.
  if (*row && ((*row)->scope != Scope::local || !person || (*row)->author == person->id)) {
    ref.title = (*row)->title;
    ref.scope = std::string(scope_word((*row)->scope));
  }
  return ref;
}

// An unknown rule is no failure: the name stays empty and the caller still shows the id. Only a
// failed lookup gives an error.
Result<std::optional<std::string>> rule_name_for(const std::string& id) {
  auto record = evolution::find_evolution_record(id);
  if (!record) return fail(record.error());
  if (!*record) return std::optional<std::string>{};
  return std::optional<std::string>{(*record)->name};
}

// `keep` runs before the person's name is looked up, so a session that is left out cannot fail the
// answer through a missing person.
Step<std::string> summaries_answer(InstanceStore& store, const Groups& groups,
                                   const std::function<bool(const SessionActivity&)>& keep) {
  auto names = load_person_names(store);
  if (!names) return internal<std::string>(names.error());
  ui::SessionList list;
  for (const auto& [key, g] : groups) {
    if (!keep(g)) continue;
    auto s = session_summary_for(*names, key.first, key.second, g);
    if (!s) return internal<std::string>(s.error());
    list.sessions.push_back(std::move(*s));
  }
  sort_sessions(list.sessions);
  return ui::to_json(list);
}

}  // namespace

Step<std::optional<std::string>> person_filter(const Caller& caller, const std::map<std::string, std::string>& query) {
  auto it = query.find("person");
  // An empty value counts as not given: `person=` means everyone for the admin and is accepted
  // from a person.
  const bool given = it != query.end() && !it->second.empty();
  if (const PersonCaller* person = person_of(caller)) {
    if (given) return tl::unexpected(ui::new_api_failure(403, "Only the admin can ask for one person's figures."));
    return std::optional<std::string>{person->id};
  }
  if (given) return std::optional<std::string>{it->second};
  return std::optional<std::string>{};
}

// The caller is not known here, so `person` must already be the outcome of `person_filter`; no
// value reads the sessions of everyone.
Step<std::string> list_sessions(InstanceStore& store, std::uint32_t days, const std::optional<std::string>& person) {
  const std::string since = period_start(days, std::chrono::system_clock::now());
  auto injections = read_injections(store, kSince, {since, person});
  if (!injections) return internal<std::string>(injections.error());
  auto verdicts = read_verdicts(store, kSince, {since, person});
  if (!verdicts) return internal<std::string>(verdicts.error());
  return summaries_answer(store, group_session_activity(*injections, *verdicts), [](const auto&) { return true; });
}

Step<std::string> lesson_sessions(InstanceStore& store, const Caller& caller, const std::string& lesson_id,
                                  std::uint32_t days) {
  // The visibility check comes before the reports are read, and its failure is passed on
  // unchanged, not turned into a 500.
  auto row = find_visible_lesson(store, caller, lesson_id);
  if (!row) return tl::unexpected(row.error());
  const PersonCaller* person = person_of(caller);
  // People see only their own sessions, even for a lesson the whole team shares; the admin sees
  // those of everyone.
  const std::optional<std::string> filter = person ? std::optional<std::string>(person->id) : std::nullopt;
  const std::string since = period_start(days, std::chrono::system_clock::now());
  auto injections = read_injections(store, kSince, {since, filter});
  if (!injections) return internal<std::string>(injections.error());
  auto verdicts = read_verdicts(store, kSince, {since, filter});
  if (!verdicts) return internal<std::string>(verdicts.error());
  // The test looks at lessons given, not missed ones. A session that passes is summed up with all
  // its activity in the period, not just the reports that name this lesson.
  return summaries_answer(store, group_session_activity(*injections, *verdicts),
                          [&](const SessionActivity& g) { return g.lessons.count(row->id) > 0; });
}

Step<std::string> list_missed_lessons(InstanceStore& store, const Caller& caller, std::uint32_t days,
                                      const std::optional<std::string>& person) {
  const std::string since = period_start(days, std::chrono::system_clock::now());
  auto names = load_person_names(store);
  if (!names) return internal<std::string>(names.error());
  auto injections = read_injections(store, kSince, {since, person});
  if (!injections) return internal<std::string>(injections.error());
  ui::MissedList list;
  // Rows arrive by ascending id, so walking backwards puts the latest stored report first. Ids
  // within one report keep their order, and a lesson missed in three reports gives three items.
  for (auto it = injections->rbegin(); it != injections->rend(); ++it) {
    for (const auto& id : it->missed) {
      auto ref = lesson_ref_for(store, caller, id);
      if (!ref) return internal<std::string>(ref.error());
      auto who = person_ref_for(*names, it->person);
      if (!who) return internal<std::string>(who.error());
      list.missed.push_back(ui::MissedItem{it->at, it->session, std::move(*ref), std::move(*who)});
    }
  }
  return ui::to_json(list);
}

Step<std::string> session_detail(InstanceStore& store, const Caller& caller, const std::string& session) {
  // No period applies here: the session is read from its first report to its last.
  auto injections = read_injections(store, "WHERE session = ?1 ORDER BY id", {session});
  if (!injections) return internal<std::string>(injections.error());
  auto verdicts = read_verdicts(store, "WHERE session = ?1 ORDER BY id", {session});
  if (!verdicts) return internal<std::string>(verdicts.error());
  // Foreign rows go before the test for an empty result, so a session that belongs to someone else
  // answers the same 404 as one that does not exist.
  if (const PersonCaller* person = person_of(caller)) {
    std::erase_if(*injections, [&](const auto& r) { return r.person != person->id; });
    std::erase_if(*verdicts, [&](const auto& r) { return r.person != person->id; });
  }
  Groups groups = group_session_activity(*injections, *verdicts);
  if (groups.empty()) return tl::unexpected(ui::new_api_failure(404, "There is no such session."));
  auto names = load_person_names(store);
  if (!names) return internal<std::string>(names.error());
  const auto& [key, first] = *groups.begin();
  auto summary = session_summary_for(*names, key.first, session, first);
  if (!summary) return internal<std::string>(summary.error());
  ui::SessionDetail detail{std::move(*summary), {}};
  std::vector<std::pair<std::string, ui::TimelineEntry>> entries;
  for (const auto& r : *injections) {
    // A report that only stopped calls or missed lessons adds no `Given` entry, which would
    // otherwise stand empty in the timeline.
    if (!r.lessons.empty() || !r.rules.empty()) {
      ui::timeline::Given given{r.at, {}, {}};
      std::set<std::string> seen;
      for (const auto& id : r.lessons) {
        // A lesson listed twice in one report is shown once, at its first place: a, b, a becomes
        // a, b. A later report may show it again, since `seen` belongs to one report.
        if (!seen.insert(id).second) continue;
        auto ref = lesson_ref_for(store, caller, id);
        if (!ref) return internal<std::string>(ref.error());
        given.lessons.push_back(std::move(*ref));
      }
      for (const auto& id : r.rules) {
        auto name = rule_name_for(id);
        if (!name) return internal<std::string>(name.error());
        given.rules.push_back(ui::RuleRef{id, *name});
      }
      entries.emplace_back(r.at, std::move(given));
    }
    for (const auto& id : r.denied) {
      auto name = rule_name_for(id);
      if (!name) return internal<std::string>(name.error());
      entries.emplace_back(r.at, ui::timeline::Stopped{r.at, id, *name, std::nullopt, std::nullopt});
    }
    for (const auto& id : r.missed) {
      auto ref = lesson_ref_for(store, caller, id);
      if (!ref) return internal<std::string>(ref.error());
      entries.emplace_back(r.at, ui::timeline::Missed{r.at, std::move(*ref)});
    }
  }
  for (const auto& r : *verdicts) {
    ui::CheckVerdict verdict = !r.passed ? ui::CheckVerdict::indeterminate
                               : *r.passed ? ui::CheckVerdict::pass
                                           : ui::CheckVerdict::gaps;
    entries.emplace_back(r.at, ui::timeline::Check{r.at, verdict, {}});
  }
  // Equal times are common at a resolution of one second, so the sort must be stable. Entries of
  // one report then stay in the order given, stopped, missed, and checks of the same second
  // follow, because they were appended last.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& e : entries) detail.timeline.push_back(std::move(e.second));
  return ui::to_json(detail);
}

Step<std::string> build_overview(InstanceStore& store, std::uint32_t days, const std::optional<std::string>& person) {
  // The clock is read once, so `from` and `to` lie exactly the asked number of days apart.
  const auto now = std::chrono::system_clock::now();
  const std::string since = period_start(days, now);
  auto injections = read_injections(store, kSince, {since, person});
  if (!injections) return internal<std::string>(injections.error());
  auto verdicts = read_verdicts(store, kSince, {since, person});
  if (!verdicts) return internal<std::string>(verdicts.error());
  Groups groups = group_session_activity(*injections, *verdicts);
  std::uint64_t saved = 0;
  {
    // The block releases the lock as soon as the count is read. Without a person the count covers
    // all authors; with one, lessons that have no author drop out, since NULL equals nothing in
    // SQL.
    auto db = store.lock();
    auto stmt = db->prepare(
        "SELECT COUNT(*) FROM lessons WHERE deleted IS NULL AND created >= ?1 AND (?2 IS NULL OR author = ?2)");
    if (!stmt) return internal<std::string>(stmt.error());
    (void)stmt->bind(1, since);
    (void)stmt->bind(2, person);
    auto row = stmt->step();
    if (!row) return internal<std::string>(row.error());
    saved = *row ? static_cast<std::uint64_t>(stmt->column_int(0)) : 0;
  }
  activity::Overview overview;
  overview.from = since;
  overview.to = date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::seconds>(now));
  auto& t = overview.totals;
  t.sessions = static_cast<std::uint32_t>(groups.size());
  // Lessons are distinct within a session but added up across sessions, so one lesson given in two
  // sessions counts as 2.
  for (const auto& [key, g] : groups) {
    overview.checks.pass += g.checks.pass;
    overview.checks.gaps += g.checks.gaps;
    overview.checks.indeterminate += g.checks.indeterminate;
    t.calls_stopped += g.stopped;
    t.lessons_given += g.lessons.size();
    t.lessons_missed += g.missed;
  }
  t.lessons_saved = saved;
  // `given` is keyed by person, session and lesson to repeat the per-session counting within one
  // day. A session that gives the same lesson at 23:59 and at 00:01 counts once in the totals but
  // once on each of the two days, so the days can add up to more than the totals.
  struct Day {
    std::set<std::pair<std::string, std::string>> sessions;
    std::set<std::tuple<std::string, std::string, std::string>> given;
    ui::CheckCounts checks;
    std::uint64_t stopped = 0, missed = 0;
  };
  std::map<std::string, Day> by_day;
  // The first ten characters are the UTC date: 2024-03-10T23:59:00Z falls on 2024-03-10. Shorter
  // text is used whole as its own day.
  auto day_of = [](const std::string& at) { return at.size() >= 10 ? at.substr(0, 10) : at; };
  for (const auto& r : *injections) {
    Day& d = by_day[day_of(r.at)];
    d.sessions.emplace(r.person, r.session);
    d.stopped += r.denied.size();
    d.missed += r.missed.size();
    for (const auto& id : r.lessons) d.given.emplace(r.person, r.session, id);
  }
  for (const auto& r : *verdicts) {
    Day& d = by_day[day_of(r.at)];
    d.sessions.emplace(r.person, r.session);
    count_check(d.checks, r.passed);
  }
  // The map yields the days in ascending order. A day without reports has no entry, so the list
  // can have gaps.
  for (const auto& [day, d] : by_day) {
    activity::OverviewDay item;
    item.day = day;
    item.sessions = static_cast<std::uint32_t>(d.sessions.size());
    item.checks = d.checks;
    item.calls_stopped = d.stopped;
    item.lessons_given = d.given.size();
    item.lessons_missed = d.missed;
    overview.days.push_back(std::move(item));
  }
  return ui::to_json(overview);
}

}  // namespace wendro::instance
