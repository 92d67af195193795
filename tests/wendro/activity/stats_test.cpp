// The period, the statistics computed from the store's aggregates and the
// imported days, and their JSON forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/wendro/activity/support.hpp"
#include "wendro/activity/rows.hpp"
#include "wendro/activity/stats.hpp"
#include "wendro/activity/writer.hpp"

namespace wendro::activity {
namespace {

using namespace std::chrono;

// Writes records into a store, lets compute_activity_stats combine its aggregates with any
// imported days, and checks the resulting ActivityStats and its JSON forms. The period of whole
// UTC days decides what is read; it ends at a fixed moment, noon on 2025-03-10, so that no result
// depends on the clock. The Stats fixture gives each test a new store and a seven-day period, with
// helpers that build records dated 2025-03-08 unless told otherwise. Two tests go further out,
// through write_activity_records and read_activity_stats.
system_clock::time_point moment(int y, unsigned m, unsigned d, int hour = 12) {
  return sys_days(year_month_day(year(y), month(m), day(d))) + hours(hour);
}

// Today counts as one of the days, so seven days back from 10 March start at midnight on 4 March.
// UINT32_MAX days reach back more than eleven million years, beyond what year_month_day can
// express, so there the start date is the error.
TEST(ActivityPeriod, WholeUtcDaysEndingToday) {
  auto one = activity_period(1, moment(2025, 3, 10));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->start_day, "2025-03-10");
  EXPECT_EQ(one->end_day, "2025-03-10");
  auto week = activity_period(7, moment(2025, 3, 10));
  ASSERT_TRUE(week);
  EXPECT_EQ(week->start_day, "2025-03-04");
  EXPECT_EQ(whole_seconds_text(week->start), "2025-03-04T00:00:00Z");
  EXPECT_EQ(activity_period(0, moment(2025, 3, 10)).error().to_string(), "activity period must contain at least one day");
  EXPECT_EQ(activity_period(UINT32_MAX, moment(2025, 3, 10)).error().to_string(), "activity period start date");
}

// A session is the authorizer's own only if its name has the dash after authorizer-agent. Of the
// four names just authorizer-agent-1 is left out, so 3 remain.
TEST(ReportedSessions, LeaveOutTheAuthorizersOwnAgents) {
  SessionSet ids{"a", "authorizer-agent-1", "authorizer-agent", "authorizer-agen"};
  EXPECT_EQ(count_reported_sessions(ids), 3u);
  SessionSet target;
  add_reported_sessions(ids, target);
  EXPECT_EQ(target, (SessionSet{"a", "authorizer-agen", "authorizer-agent"}));
}

class Stats : public ::testing::Test {
 protected:
  StoreFixture store;
  // Runs from 2025-03-04 to 2025-03-10. The dereference relies on seven days being a valid period,
  // which the ActivityPeriod test checks.
  ActivityPeriod period = *activity_period(7, moment(2025, 3, 10));

  void write(const Record& record) { store.write(record); }
  static EventRecord event(std::string session, std::string client, std::string name, std::uint64_t ms,
                           std::string at = "2025-03-08T10:00:00.000Z") {
    EventRecord e;
    e.at = std::move(at);
    e.session = std::move(session);
    e.client = std::move(client);
    e.event = std::move(name);
    e.ms = ms;
    return e;
  }
  // No client is set here. A call is attributed through its session, so one for s1 goes to the
  // client of s1's events, and one without a session has no client to go to.
  static CallRecord call(std::optional<std::string> session, std::string label, double cost) {
    CallRecord c;
    c.at = "2025-03-08T10:00:05.000Z";
    c.session = std::move(session);
    c.label = std::move(label);
    c.input_tokens = 10;
    c.output_tokens = 2;
    c.cost = cost;
    c.ms = 5;
    return c;
  }
  // The count is in whatever unit the outcome has: 2 for results condensed, 1,000,000 for tokens
  // saved.
  static OutcomeRecord outcome(std::string session, std::string mechanic, std::string name, std::uint64_t count) {
    return OutcomeRecord{"2025-03-08T10:00:06.000Z", std::move(session), std::move(mechanic), std::move(name), count};
  }
  // The error is read only if the expectation fails, since gtest evaluates the streamed message in
  // that case alone. A failure then yields empty statistics, so the test goes on without
  // dereferencing an error.
  ActivityStats compute(const ImportedDays& imported = {}) {
    auto stats = compute_activity_stats(store.conn, store.log, period, imported);
    EXPECT_TRUE(stats) << stats.error().to_string();
    return stats ? *stats : ActivityStats{};
  }
};

TEST_F(Stats, AnEmptyPeriod) {
  auto stats = compute();
  // With nothing recorded, the period itself is reported, from its first midnight to the moment
  // asked about.
  EXPECT_EQ(stats.from, "2025-03-04T00:00:00Z");
  EXPECT_EQ(stats.to, "2025-03-10T12:00:00Z");
  EXPECT_FALSE(stats.log_starts_later);
  EXPECT_FALSE(stats.samples_from);
  EXPECT_EQ(stats.summary.sessions, 0u);
  EXPECT_TRUE(stats.by_client.empty() && stats.by_event.empty() && stats.by_purpose.empty() && stats.results.empty());
  auto text = stats_json_text(stats);
  ASSERT_TRUE(text);
  // The text is spelled out in full because key order, indentation and the final newline belong to
  // the form. Empty lists are written as [], while summary parts without a value are left out.
  EXPECT_EQ(*text,
            "{\n  \"from\": \"2025-03-04T00:00:00Z\",\n  \"to\": \"2025-03-10T12:00:00Z\",\n  \"log\": \"" +
                store.log.string() +
                "\",\n  \"log_starts_later\": false,\n  \"summary\": {\n    \"sessions\": 0\n  },\n"
                "  \"savings\": [],\n  \"by_client\": [],\n  \"by_event\": [],\n  \"by_purpose\": [],\n"
                "  \"results\": []\n}\n");
}

TEST_F(Stats, TotalsRowsAndSummary) {
  auto first = event("s1", "p", "compact.before", 100);
  // The model is given on this event alone; the savings row of s1 takes its model, and so its
  // price, from here.
  first.model = "anthropic:claude-sonnet-4";
  write(first);
  auto failed = event("s1", "p", "compact.before", 300);
  failed.error = "boom";
  write(failed);
  write(event("s2", "q", "tool.before", 50));
  write(event("s2", "q", "tool.before", 50));
  write(event("s2", "q", "tool.before", 50));
  write(event("authorizer-agent-1", "p", "tool.before", 10));
  write(call("s1", "condense", 0.25));
  write(call(std::nullopt, "evaluate", 0.5));
  write(outcome("s1", "condense", "condensed", 2));
  write(outcome("s1", "condense", "saved_tokens", 1'000'000));
  write(outcome("s1", "gate", "pass", 1));
  write(outcome("s1", "gate", "fail", 0));
  write(outcome("s1", "plan", "started", 0));

  auto stats = compute();
  EXPECT_EQ(stats.from, "2025-03-08T10:00:00Z");  // the log starts inside the period
  EXPECT_TRUE(stats.log_starts_later);
  EXPECT_EQ(stats.summary.sessions, 2u);
  ASSERT_TRUE(stats.summary.compactions);
  EXPECT_EQ(stats.summary.compactions->before, 1u);  // one of the two failed
  // Absent rather than zero, because plan's only outcome came with a count of 0.
  EXPECT_FALSE(stats.summary.plan_changes);
  ASSERT_TRUE(stats.summary.spent);
  EXPECT_EQ(stats.summary.spent->calls, 2u);
  ASSERT_TRUE(stats.summary.completion_checks);
  EXPECT_EQ(stats.summary.completion_checks->passed, 1u);

  // Rows by events, largest first; a call without a session is the unknown client's.
  std::vector<std::string> clients;
  for (const auto& row : stats.by_client) clients.push_back(row.client + ":" + std::to_string(row.sessions));
  // p has two compactions and the agent's event, 3 in all, which ties with q's 3 and comes out in
  // name order. The agent's event counts but its session does not, so p stays at 1.
  EXPECT_EQ(clients, (std::vector<std::string>{"p:1", "q:1", "unknown:0"}));
  EXPECT_EQ(stats.by_client[0].median_ms, 100u);
  ASSERT_EQ(stats.by_event.size(), 2u);
  EXPECT_EQ(stats.by_event[0].event, "tool.before");
  EXPECT_EQ(stats.by_event[1].errors, 1u);
  // Two latencies, 100 and 300: the upper one stands for the 95th percentile and is read back as
  // 296.
  EXPECT_EQ(stats.by_event[1].p95_ms, 296u);
  EXPECT_EQ(stats.by_purpose[0].label, "condense");

  // The results keep a mechanic with a count, zeros included, and drop one without.
  ASSERT_EQ(stats.results.size(), 2u);
  EXPECT_EQ(stats.results[1].mechanic, "gate");
  EXPECT_EQ(stats.results[1].outcomes, (std::map<std::string, std::uint64_t>{{"fail", 0}, {"pass", 1}}));

  // Condensing priced through the part of the model after its colon.
  ASSERT_EQ(stats.savings.size(), 1u);
  const auto& row = stats.savings[0];
  EXPECT_EQ(row.model, "anthropic:claude-sonnet-4");
  EXPECT_EQ(row.results_condensed, 2u);
  ASSERT_TRUE(row.worth && row.profit);
  // One million saved tokens are worth 3.0 at this model's price. The profit takes off the 0.25 of
  // the condense call but not the 0.5 of evaluate, which the summary gives apart.
  EXPECT_DOUBLE_EQ(*row.worth, 3.0);
  EXPECT_DOUBLE_EQ(*row.profit, 3.0 - 0.25);
  // A single savings row gets no total; the two rows of the next test do.
  EXPECT_FALSE(stats.savings_total);
  ASSERT_TRUE(stats.summary.condensing);
  EXPECT_DOUBLE_EQ(*stats.summary.condensing->cost, 0.25);
  EXPECT_DOUBLE_EQ(*stats.summary.condensing->evaluate_spend, 0.5);
}

// Joins an imported day, 5 March, with one stored event of 9 March. The report starts at the
// imported day, while samples_from stays at the stored event, since the imported totals hold sums
// and session names but no latencies.
TEST_F(Stats, ImportedDaysAddUpAndMoveTheStart) {
  write(event("s1", "x", "tool.before", 10, "2025-03-09T08:00:00.000Z"));
  // The first models entry has no model and an unknown cost, the second has both, so the two
  // together show how one gap affects the totals.
  auto day = decode_totals(
      R"({"sessions":["i1","authorizer-agent-2"],"clients":{"x":{"sessions":["i1"],"events":4,"errors":1,"calls":0,)"
      R"("tokens_in":0,"tokens_out":0,"cost":0}},"events":{},"purposes":{},"outcomes":{},"models":[)"
      R"({"client":"x","sessions":["i1"],"condensed":1,"tokens_saved":5,"condensing_cost":0,"cost_unknown":true,)"
      R"("resent_avoided":0,"other_spend":0},{"client":"y","model":"m","sessions":["i2"],"condensed":1,)"
      R"("tokens_saved":5,"condensing_cost":0.1,"cost_unknown":false,"resent_avoided":0,"other_spend":0}]})");
  ASSERT_TRUE(day) << day.error().to_string();
  auto stats = compute({{"2025-03-05", *day}});
  EXPECT_EQ(stats.from, "2025-03-05T00:00:00Z");
  EXPECT_TRUE(stats.log_starts_later);
  EXPECT_EQ(stats.samples_from, "2025-03-09T08:00:00Z");
  // s1 from the store and i1 from the day's own list. The authorizer's agent is left out, and i2,
  // named only in a models entry, is not counted here.
  EXPECT_EQ(stats.summary.sessions, 2u);
  ASSERT_EQ(stats.by_client.size(), 1u);
  // One stored event and four imported ones.
  EXPECT_EQ(stats.by_client[0].events, 5u);
  EXPECT_EQ(stats.by_client[0].sessions, 2u);
  // Equal tokens: client order; a row of unknown cost leaves the totals' cost out.
  ASSERT_EQ(stats.savings.size(), 2u);
  EXPECT_EQ(stats.savings[0].client, "x");
  EXPECT_FALSE(stats.savings[0].condensing_cost);
  ASSERT_TRUE(stats.savings_total);
  // Here i1 and i2 are counted, the sessions of the two savings rows.
  EXPECT_EQ(stats.savings_total->sessions, 2u);
  EXPECT_FALSE(stats.savings_total->condensing_cost);
  EXPECT_FALSE(stats.summary.condensing->cost);

  auto tree = stats_to_json_tree(stats);
  ASSERT_TRUE(tree);
  // The tree sorts its keys, so by_client comes first, whereas the text form begins with from.
  EXPECT_EQ(tree->begin().key(), "by_client");
  // An unknown value is null in a savings row but missing altogether from the summary, so a reader
  // of the JSON has to handle both.
  EXPECT_TRUE((*tree)["savings"][0]["condensing_cost"].is_null());
  EXPECT_TRUE((*tree)["savings"][0]["model"].is_null());
  EXPECT_FALSE((*tree)["summary"]["condensing"].contains("cost"));
  // Left out of the JSON although it is set in these statistics, as checked above.
  EXPECT_FALSE(tree->contains("samples_from"));
}

TEST_F(Stats, ANonFiniteAmountIsNullAndNamesKeepTheirControlCharacters) {
  ActivityStats stats;
  stats.by_purpose.push_back(PurposeRow{"x\x1b[31m", 1, 0, 0, std::numeric_limits<double>::infinity(), 0});
  auto text = stats_json_text(stats);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"cost\": null"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("label": "x\u001b[31m")"), std::string::npos) << *text;
  EXPECT_EQ(text->find('\x1b'), std::string::npos);
}

// Events answered without the model's check (the server being full), and
// those with a call allowed on a partial check, are counted per event and
// summed in the summary; a store made by an earlier release, which has no
// table for them (or only the first), is read all the same (without a
// write) and gets the tables when the record writer opens it, with its
// version and the rest of its rows as they were.
TEST_F(Stats, EventsAnsweredWithoutTheModelsCheck) {
  ASSERT_TRUE(store.conn.exec("DROP TABLE skipped_checks"));
  ASSERT_TRUE(store.conn.exec("DROP TABLE partial_checks"));
  write(event("s1", "p", "tool.before", 5));
  // Opening the store to read must not add the tables. The query below finds neither, and the two
  // summary parts are absent instead of 0.
  ASSERT_TRUE(open_activity_store(store.log));
  auto before = compute();
  EXPECT_FALSE(before.summary.events_unchecked);
  EXPECT_FALSE(before.summary.events_partly_checked);
  ASSERT_EQ(before.by_event.size(), 1u);
  EXPECT_EQ(store.one("SELECT count(*) FROM sqlite_master WHERE name IN ('skipped_checks','partial_checks')"), "0");

  auto unchecked = event("s1", "p", "tool.before", 5);
  unchecked.unchecked = true;
  auto other = event("s2", "p", "prompt.submit", 5);
  other.unchecked = true;
  auto partly = event("s3", "p", "tool.before", 5);
  partly.partly_checked = true;
  // Three records are marked unchecked, two for tool.before and one for prompt.submit; the fourth
  // has no mark and the last is only partly checked. The summary therefore shows 3 and 1.
  const std::vector<Record> records{unchecked, unchecked, other, event("s2", "p", "prompt.submit", 5), partly};
  ::testing::internal::CaptureStderr();
  write_activity_records(store.log, 30'000, records);
  // The test takes no result from the writer, so it looks for a reported failure on standard
  // error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(store.one("PRAGMA user_version"), "1");
  auto stats = compute();
  EXPECT_EQ(stats.summary.events_unchecked, 3u);
  EXPECT_EQ(stats.summary.events_partly_checked, 1u);
  EXPECT_EQ(store.rows("SELECT event,n FROM skipped_checks ORDER BY event"),
            (std::vector<std::string>{"prompt.submit|1", "tool.before|2"}));
  EXPECT_EQ(store.rows("SELECT event,n FROM partial_checks"), (std::vector<std::string>{"tool.before|1"}));
  auto tree = stats_to_json_tree(stats);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["summary"]["events_unchecked"], 3);
  EXPECT_EQ((*tree)["summary"]["events_partly_checked"], 1);
  // An event's record says so only when it was.
  EXPECT_NE(record_json(Record(unchecked))->find(R"("unchecked":true)"), std::string::npos);
  EXPECT_NE(record_json(Record(partly))->find(R"("partly_checked":true)"), std::string::npos);
  EXPECT_EQ(record_json(Record(event("s", "p", "e", 1)))->find("unchecked"), std::string::npos);
  EXPECT_EQ(record_json(Record(event("s", "p", "e", 1)))->find("partly_checked"), std::string::npos);
  // A store that has the first table but not the second is read so too.
  ASSERT_TRUE(store.conn.exec("DROP TABLE partial_checks"));
  auto older = compute();
  EXPECT_EQ(older.summary.events_unchecked, 3u);
  EXPECT_FALSE(older.summary.events_partly_checked);
}

TEST_F(Stats, ReadingRollsBackAndAnUnreadableFirstMomentFails) {
  // Inserted past the record writer, to get a first moment that cannot be parsed into the table.
  ASSERT_TRUE(store.conn.exec("INSERT INTO session_counts (day,session,first) VALUES ('2025-03-08','s','not a time')"));
  // The connection moves out of the fixture here, so from now on queries have to go through opened
  // and not through store.
  ActivityStore opened{store.log, std::move(store.conn)};
  auto stats = read_activity_stats(opened, 7, moment(2025, 3, 10));
  ASSERT_FALSE(stats);
  EXPECT_NE(stats.error().to_string().find("not a time"), std::string::npos);
  // The transaction is over: a write goes through at once.
  EXPECT_TRUE(opened.connection.exec("DELETE FROM session_counts"));
}

}  // namespace
}  // namespace wendro::activity
