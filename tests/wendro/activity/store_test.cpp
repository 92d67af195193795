// The store's creation, version check and timeline pruning.
#include <gtest/gtest.h>

#include "tests/wendro/activity/support.hpp"
#include "wendro/activity/import.hpp"
#include "wendro/activity/rows.hpp"

namespace wendro::activity {
namespace {

using namespace std::chrono;

// Opens SQLite files in temporary folders and checks how a store is created, refused, filled from
// older files and pruned. prepare_activity_store creates the schema, imports the older log and
// days file and marks this in metadata; a later opening finds the mark and imports nothing, and a
// failed import leaves no schema behind. prune_activity_timeline also notes its work in metadata,
// which is how it recognises a repeat. Some tests call the inner steps, import_activity_files and
// rfc3339_day, by themselves.
TEST(ActivityStore, IsCreatedWithSchemaVersionWalAndImportMark) {
  StoreFixture store;
  EXPECT_EQ(store.one("PRAGMA user_version"), "1");
  EXPECT_EQ(store.one("PRAGMA journal_mode"), "wal");
  // Named with its schema, for the journals of records written before a
  // writer opened it.
  EXPECT_EQ(store.rows("SELECT key FROM metadata"), (std::vector<std::string>{"imported", "store"}));
  EXPECT_EQ(store.one("SELECT value FROM metadata WHERE key='imported'"), "1");
  EXPECT_EQ(store.one("SELECT length(value) FROM metadata WHERE key='store'"), "36");
  auto recorded = activity_day_recorded(store.conn);
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(*recorded);
  // A second opener finds it ready and imports nothing again.
  auto again = prepare_activity_store(store.log, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(store.rows("SELECT key FROM metadata"), (std::vector<std::string>{"imported", "store"}));
}

TEST(ActivityStore, RefusesANewerVersionAndLeavesTheFileAlone) {
  testing::TempDir dir;
  auto store = dir / "activity.sqlite";
  {
    // The inner block closes this connection before the file is read. On the last close SQLite
    // moves a write-ahead log into the main file; without that, version 2 might be missing from
    // the bytes compared.
    auto conn = open_activity_connection(store);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA user_version=2"));
  }
  auto before = testing::read_text(store);
  auto opened = prepare_activity_store(dir / "activity.jsonl", std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            store.string() + " has schema version 2, but this release reads version 1. Update Wendro.");
  EXPECT_EQ(testing::read_text(store), before);
}

TEST(ActivityStore, ImportsTheOlderLogOnceAndCountsUnreadableLines) {
  testing::TempDir dir;
  testing::write_text(dir / "activity.jsonl",
                      R"({"kind":"event","at":"2025-03-01T23:30:00-02:00","session":"s","event":"tool.before","ms":100})"
                      "\r\ngarbage\n"
                      R"({"kind":"event","at":"2025-03-01 09:00:00","session":"s","event":"tool.before","ms":1})"
                      "\n");
  auto conn = open_activity_connection(dir / "activity.sqlite");
  ASSERT_TRUE(conn);
  // The import is called directly here, so the tables it fills have to be created first.
  ASSERT_TRUE(conn->exec(kActivitySchema));
  auto skipped = import_activity_files(*conn, dir / "activity.jsonl", dir / "activity-days.jsonl");
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_EQ(skipped->activity_log, 2u);  // `garbage` and a time without offset
  EXPECT_EQ(skipped->days_file, 0u);
  auto stmt = conn->prepare("SELECT day,n FROM events");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  // In UTC this record falls at 01:30 on 2 March, so a day taken after conversion would be wrong.
  EXPECT_EQ(stmt->column_text(0), "2025-03-01");  // the date in the record's own offset
  EXPECT_EQ(stmt->column_int(1), 1);
}

TEST(ActivityStore, AFolderInPlaceOfAFileFailsTheImport) {
  testing::TempDir dir;
  // The log is missing as well, but that is no error; the import stops at the days file, which
  // exists and cannot be read.
  std::filesystem::create_directories(dir / "activity-days.jsonl");
  auto opened = prepare_activity_store(dir / "activity.jsonl", std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().outermost(), "Unable to read " + (dir / "activity-days.jsonl").string());
  auto conn = open_activity_connection(dir / "activity.sqlite");
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn->pragma_int("user_version"), 0);  // rolled back: no schema
}

// Lower-case t and z, or a space in place of T, are accepted. A missing offset, a date not in the
// calendar, such as 30 February, and a point without digits after it are refused.
TEST(ActivityStore, RecognisesRfc3339Days) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-01T09:15:02.137Z", "2025-03-01"}, {"2025-03-01t09:15:02z", "2025-03-01"},
      {"2025-03-01 23:30:00-02:00", "2025-03-01"}, {"2025-03-01T09:15:02", nullptr},
      {"2025-02-30T09:15:02Z", nullptr},          {"2025-03-01T09:15:02.Z", nullptr},
      {"garbage", nullptr},
  };
  for (const auto& [at, day] : cases) {
    // A null day in the table means that the text must be refused.
    auto got = rfc3339_day(at);
    if (day) {
      EXPECT_EQ(got.value_or("none"), day) << at;
    } else {
      EXPECT_FALSE(got) << at;
    }
  }
}

class Pruning : public ::testing::Test {
 protected:
  StoreFixture store;
  year_month_day today{year(2025), month(3), day(30)};

  // The day also serves as the row's time. Ids follow the order of insertion, and days() lists by
  // id, so the expected lists are in the order of the add calls.
  void add(const char* day, bool permanent) {
    auto stmt = store.conn.prepare("INSERT INTO timeline (day,at,kind,permanent) VALUES (?,?,'event',?)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(run(*stmt, day, day, std::int64_t{permanent ? 1 : 0}));
  }
  std::vector<std::string> days() { return store.rows("SELECT day||':'||permanent FROM timeline ORDER BY id"); }
};

TEST_F(Pruning, KeepsTheRetentionWindowAndPermanentRows) {
  add("2025-03-01", false);
  add("2025-03-01", true);
  add("2025-03-02", false);
  add("2025-03-30", false);
  // Today is one of the 29 days, so the first day kept is 30 March less 28, which is 2 March. Of
  // the two rows for 1 March only the permanent one stays.
  ASSERT_TRUE(prune_activity_timeline(store.conn, today, 29));
  EXPECT_EQ(days(), (std::vector<std::string>{"2025-03-01:1", "2025-03-02:0", "2025-03-30:0"}));
  // The same day and retention again prune nothing, even rows added since.
  add("2025-03-01", false);
  ASSERT_TRUE(prune_activity_timeline(store.conn, today, 29));
  EXPECT_EQ(days().size(), 4u);
  // Another retention on the same day prunes at once.
  ASSERT_TRUE(prune_activity_timeline(store.conn, today, 1));
  // A retention of 1 keeps today alone, and the permanent row however old it is.
  EXPECT_EQ(days(), (std::vector<std::string>{"2025-03-01:1", "2025-03-30:0"}));
  EXPECT_EQ(store.one("SELECT value FROM metadata WHERE key='pruned_timeline_days'"), "1");
  // Zero days have no first day to keep, so the call fails instead of emptying the timeline.
  auto zero = prune_activity_timeline(store.conn, year_month_day{year(2025), month(3), day(31)}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "timeline start date");
}

}  // namespace
}  // namespace wendro::activity
