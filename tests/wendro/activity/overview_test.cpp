// The record page's overview: its period, its day lines with the imported
// days folded in, and the lessons given.
#include <gtest/gtest.h>

#include "tests/wendro/activity/support.hpp"
#include "wendro/activity/overview.hpp"
#include "wendro/activity/rows.hpp"

namespace wendro::activity {
namespace {

using namespace std::chrono;

const system_clock::time_point kNow = sys_days(year_month_day(year(2025), month(3), day(10))) + hours(12);

TEST(Overview, AnEmptyStoreWithItsWholeHistoryIsToday) {
  StoreFixture store;
  // Takes the connection over from the fixture, so everything to be stored must be written before
  // this point.
  ActivityStore opened{store.log, std::move(store.conn)};
  auto overview = query_mechanic_totals(opened, true, 0, kNow);
  ASSERT_TRUE(overview) << overview.error().to_string();
  // With no recorded day to start from, the period begins at today's midnight, though `kNow` is
  // noon.
  EXPECT_EQ(overview->from, "2025-03-10T00:00:00Z");
  EXPECT_TRUE(overview->days.empty());
  EXPECT_EQ(overview->spend.calls, 0u);
  EXPECT_TRUE(overview->spend.by_purpose.empty());
  EXPECT_FALSE(query_mechanic_totals(opened, false, 0, kNow));  // a period of no days
}

TEST(Overview, RecordedAndImportedDays) {
  StoreFixture store;
  auto write = [&](const Record& record) { store.write(record); };
  write(OutcomeRecord{"2025-03-08T10:00:00.000Z", "s1", "gate", "check_pass", 1});
  write(InjectionRecord{"2025-03-08T10:00:01.000Z", "s1", "p", {"l1"}, {}});
  write(InjectionRecord{"2025-03-08T10:00:02.000Z", "s2", "p", {"l1"}, {}});
  // Repeats a lesson that `s1` was given the day before: it counts again on the day line of the
  // 9th, but not in the total.
  write(InjectionRecord{"2025-03-09T10:00:00.000Z", "s1", "p", {"l1"}, {}});
  CallRecord call;
  call.at = "2025-03-08T10:00:03.000Z";
  call.session = "s1";
  call.label = "gate";
  call.cost = 0.5;
  write(call);
  // An imported day holds ready sums instead of records; decoding and re-encoding it stores it in
  // the form that `totals_json` writes.
  auto imported = decode_totals(
      R"({"sessions":["i1","authorizer-agent-3"],"clients":{},"events":{},)"
      R"("purposes":{"x":{"calls":1,"tokens_in":0,"tokens_out":0,"cost":1.0,"waited_ms":0}},)"
      R"("outcomes":{"gate":{"check_pass":2,"sent_back":1},"authorize":{"blocked":4}},"models":[]})");
  ASSERT_TRUE(imported);
  ASSERT_TRUE(store.conn.exec("INSERT INTO imported_days VALUES ('2025-03-05','" + *totals_json(*imported) + "')"));

  ActivityStore opened{store.log, std::move(store.conn)};
  auto overview = query_mechanic_totals(opened, true, 0, kNow);
  ASSERT_TRUE(overview) << overview.error().to_string();
  EXPECT_EQ(overview->from, "2025-03-05T00:00:00Z");
  // The days with something to show are the 5th, 8th and 9th; the empty ones between them and
  // today get no line.
  ASSERT_EQ(overview->days.size(), 3u);
  const OverviewDay& old = overview->days[0];
  EXPECT_EQ(old.day, "2025-03-05");
  // `authorizer-agent-3` is not counted as a session, which leaves `i1`.
  EXPECT_EQ(old.sessions, 1u);
  EXPECT_EQ(old.checks.pass, 2u);
  EXPECT_EQ(old.sent_back, 1u);
  // The four blocked calls are absent from the imported day's line, yet the period's total below
  // includes them.
  EXPECT_FALSE(old.calls_stopped);
  EXPECT_DOUBLE_EQ(old.cost, 1.0);
  EXPECT_EQ(overview->days[1].sessions, 2u);
  EXPECT_EQ(overview->days[1].lessons_given, 2u);
  EXPECT_EQ(overview->days[2].lessons_given, 1u);
  EXPECT_EQ(overview->totals.lessons_given, 2u);  // each lesson once per session
  EXPECT_EQ(overview->totals.calls_stopped, 4u);
  // One pass recorded on the 8th and two imported.
  EXPECT_EQ(overview->checks.pass, 3u);
  EXPECT_EQ(overview->totals.sent_back, 1u);
  ASSERT_EQ(overview->spend.by_purpose.size(), 2u);
  EXPECT_EQ(overview->spend.by_purpose[0].label, "x");  // the costliest first
}

}  // namespace
}  // namespace wendro::activity
