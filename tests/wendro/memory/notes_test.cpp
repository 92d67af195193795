/*
 * Covers the notes side of the memory store: session folder keys, choosing notes by folder, the
 * headers shown for entries, time formats, archiving of stale lessons, and reads and writes across
 * the whole store. The first tests need no files. The fixture tests store lessons below a data
 * folder of their own and then look at what is loaded back. Ages are set through the time strings
 * in the lessons, so no test has to wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/wendro/memory/memory_fixture.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/core/rfc3339.hpp"
#include "wendro/memory/clock.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/notes.hpp"
#include "wendro/memory/store.hpp"

namespace wendro::memory {
namespace {

using testing::MemoryTest;

TEST(NotesTest, SessionKeysAreTheIdOnlyWhenItCanNameAFolder) {
  // The longest ID used as it stands; one character more and it is hashed.
  const std::string own(128, 'a');
  EXPECT_EQ(session_file_key(own), own);
  EXPECT_EQ(session_file_key("Ab-1.2:3_4"), "Ab-1.2:3_4");
  EXPECT_EQ(session_file_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Too long, a parent step, empty and with a slash: each gets a key of 64 lowercase hex digits,
  // which can always name a folder.
  for (const std::string& hashed : {std::string(129, 'a'), std::string(".."), std::string(), std::string("a/b")}) {
    auto key = session_file_key(hashed);
    EXPECT_EQ(key.size(), 64u) << hashed;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(NotesTest, NotesInFolderComparesParentsAsPaths) {
  auto entry = [](std::string path) {
    MemoryEntry e;
    e.lesson.path = std::move(path);
    return e;
  };
  // Doubled slashes, `.` steps and the trailing slash of the asked folder make no difference, but
  // letter case does. Notes in a subfolder are not selected, nor is an entry without a path.
  std::vector<MemoryEntry> notes{entry("/d/s/a.md"), entry("/d/s/sub/b.md"), entry("/d//s/c.md"),
                                 entry("/d/S/d.md"), entry(""),              entry("/d/./s/e.md")};
  auto selected = notes_in_folder(notes, "/d/s/");
  std::vector<std::string> paths;
  for (const auto* n : selected) paths.push_back(n->lesson.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/d/s/a.md", "/d//s/c.md", "/d/./s/e.md"}));
  EXPECT_TRUE(notes_in_folder({}, "/d/s").empty());
}

TEST(NotesTest, EntryHeadersNameKindScopeAndRelevance) {
  MemoryEntry e;
  e.id = "x";
  e.lesson.source = "agent";
  e.lesson.scope = "session";
  // Without a score the header leaves out the relevance.
  EXPECT_EQ(render_memory_entry(e), "[note, stored by an agent and not checked] id: x (this session)");
  e.origin = EntryOrigin::team;
  e.lesson.scope = "global";
  e.lesson.memory_type = "orientation";
  e.lesson.user_rule = UserRuleProvenance{};
  e.score = 0.874f;
  // A user rule decides the label, ahead of both the memory type and the agent as source. The
  // score 0.874 rounds to 87%.
  EXPECT_EQ(render_memory_entry(e), "[rule the user stated] id: x (team, relevance 87%)");
  e.origin = EntryOrigin::lesson;
  e.lesson.user_rule.reset();
  e.score = 1.0f;
  EXPECT_EQ(render_memory_entry(e), "[lesson, an assumption that was not verified] id: x (every project, relevance 100%)");
  e.lesson.content = std::string(600, 'c');
  // Exactly 600 characters still fit; the 601st causes the cut and the dots.
  EXPECT_FALSE(memory_entry_excerpt(e).cut);
  e.lesson.content += "d";
  auto excerpt = memory_entry_excerpt(e);
  EXPECT_TRUE(excerpt.cut);
  EXPECT_THAT(excerpt.text, ::testing::HasSubstr(std::string(600, 'c') + "...\n\n"));
}

TEST(ClockTest, ReadsAndWritesTheStoresTimes) {
  EXPECT_EQ(rfc3339::parse_seconds("1970-01-01T00:00:00Z"), 0);
  // A space may stand for the `T`. One o'clock at offset +01:00 is midnight UTC, and the half
  // second is dropped, which gives 0.
  EXPECT_EQ(rfc3339::parse_seconds("1970-01-01 01:00:00.5+01:00"), 0);
  EXPECT_FALSE(rfc3339::parse_seconds("yesterday"));
  // The date is checked against the calendar, so February 30 is refused.
  EXPECT_FALSE(rfc3339::parse_seconds("2025-02-30T00:00:00Z"));
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(format_created(epoch), "1970-01-01T00:00:00+00:00");
  // The fraction takes three, six or nine digits, the fewest that show the time exactly, and is
  // left out when it is zero.
  EXPECT_EQ(format_created(epoch + milliseconds(250)), "1970-01-01T00:00:00.250+00:00");
  EXPECT_EQ(format_created(epoch + microseconds(1)), "1970-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(format_created(epoch + nanoseconds(7)), "1970-01-01T00:00:00.000000007+00:00");
}

class ColdArchiveTest : public MemoryTest {};

TEST_F(ColdArchiveTest, ArchivesOnlyWeakLessonsUnusedForMoreThanNinetyDays) {
  const auto now = std::chrono::system_clock::now();
  // The time is read once above, so all ages share one base. A negative extra makes the time
  // later: 90 days and -5 seconds is just short of 90 days.
  auto days_ago = [&](int days, int extra_seconds = 0) {
    return format_created(now - std::chrono::hours(24 * days) - std::chrono::seconds(extra_seconds));
  };
  auto make = [&](std::string content, double importance, std::string last_used, std::string created) {
    Lesson l = default_lesson();
    l.content = std::move(content);
    l.importance = importance;
    l.last_used = std::move(last_used);
    l.created = std::move(created);
    l.project = "api";
    l.role = "dev";
    return l;
  };
  // Importance 0.4 is still weak and 0.41 is not. A lesson that was never used is judged by its
  // creation time, and one without a readable time stays.
  std::vector<Lesson> lessons{
      make("stale weak", 0.4, days_ago(91), days_ago(200)),
      make("stale but strong", 0.41, days_ago(91), days_ago(200)),
      make("within ninety days", 0.1, days_ago(90, -5), days_ago(200)),
      make("never used, created long ago", 0.2, "", days_ago(100)),
      make("created at no readable time", 0.2, "", "last spring"),
  };
  // Weak and old enough to go, but a rule of the user is kept.
  Lesson rule = make("a rule of the user", 0.1, days_ago(300), days_ago(300));
  rule.user_rule = UserRuleProvenance{"q", "s", "m", rule.content, "scoped", "api", "dev", {}};
  lessons.push_back(rule);
  for (const auto& l : lessons) ASSERT_TRUE(store_lesson(l));
  // The total may already hold counts from earlier tests, so only the difference is compared.
  const auto before = retention_totals().archived;
  EXPECT_EQ(cold_archive_stale_lessons("dev", "api"), 2u);
  EXPECT_EQ(retention_totals().archived, before + 2);
  auto left = load_project_lessons("dev", "api");
  ASSERT_TRUE(left);
  // Six were stored and two archived: "stale weak" and the one never used.
  EXPECT_EQ(left->size(), 4u);
  for (const auto& l : *left) EXPECT_NE(l.content, "stale weak");
  EXPECT_EQ(cold_archive_stale_lessons("dev", "api"), 0u);
}

}  // namespace
}  // namespace wendro::memory

namespace wendro::memory {
namespace {

class WholeStoreTest : public testing::MemoryTest {};

TEST_F(WholeStoreTest, AllLessonsSkipHiddenFoldersAndApplySupersedesAcrossProjects) {
  auto make = [](std::string content, std::string project, std::string scope = "scoped") {
    Lesson l = default_lesson();
    l.content = std::move(content);
    l.created = "2025-05-05T05:05:05Z";
    l.project = std::move(project);
    l.role = "dev";
    l.scope = std::move(scope);
    return l;
  };
  Lesson old_api = make("old api habit", "api");
  Lesson web = make("web replaces the api habit", "web");
  // The superseding lesson sits in another project, which matters for the load of all lessons but
  // not for the listing of one project.
  web.supersedes = {lesson_ref(old_api)};
  Lesson global = make("global habit", "api", "global");
  for (const auto& l : {old_api, web, global}) ASSERT_TRUE(store_lesson(l));
  // Neither file may be loaded: the first is under a hidden folder, the second lies outside any
  // project and role folder.
  wendro::testing::write_text(data() / "learning" / ".teams" / "t" / "dev" / "x.md", "---\ncontent: \"team\"\n---\n");
  wendro::testing::write_text(data() / "learning" / "stray.md", "---\ncontent: \"stray\"\n---\n");

  auto all = load_all_lessons();
  ASSERT_TRUE(all) << all.error().outermost();
  std::vector<std::string> contents;
  for (const auto& l : *all) contents.push_back(l.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"global habit", "web replaces the api habit"}));

  auto listed = poll_list_project_lessons("dev", "api");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);  // another project's supersedes do not reach this listing
  EXPECT_EQ(listed->at(0).content, "old api habit");
  EXPECT_EQ(listed->at(1).content, "global habit");
}

TEST_F(WholeStoreTest, ConcurrentWritersLeaveNoTemporaryFiles) {
  const fs::path folder = data() / "learning" / "api" / "dev";
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      Lesson l = default_lesson();
      l.content = "lesson " + std::to_string(i);
      // All eight threads replace the same path ten times, so writers that shared a temporary file
      // would get in each other's way.
      for (int round = 0; round < 10; ++round) EXPECT_TRUE(write_lesson_file(folder / "same.md", l));
    });
  }
  for (auto& t : writers) t.join();
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    // Counts every entry, hidden ones too, so a leftover temporary file would show.
    ++files;
    EXPECT_EQ(e.path().filename(), "same.md");
  }
  EXPECT_EQ(files, 1u);
  // Which writer comes last is not fixed, so only the common start of the content is checked.
  EXPECT_TRUE(load_lesson_folder(folder)->at(0).content.starts_with("lesson "));
}

}  // namespace
}  // namespace wendro::memory
