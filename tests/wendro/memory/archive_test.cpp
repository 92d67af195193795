// Finding an archived lesson by its content through the archive's catalog.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/wendro/memory/memory_fixture.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/store.hpp"

namespace wendro::memory {
namespace {

namespace fs = std::filesystem;
using wendro::testing::read_text;
using wendro::testing::write_text;

class ArchivedLessonTest : public testing::MemoryTest {
 protected:
  fs::path folder() const { return data() / "learning" / "api" / "dev"; }
  fs::path catalog() const { return folder() / ".archive" / "catalog.jsonl"; }

  // Writes an archived lesson file under the given name; its catalog line.
  std::string archived(const std::string& file, const std::string& content) {
    Lesson lesson = testing::project_lesson(content);
    fs::create_directories(folder() / ".archive" / "learning");
    write_text(folder() / ".archive" / "learning" / file, *render_lesson_file(lesson));
    return serialize_catalog_entry({"learning", file, "t", content, {}, 0.5, lesson.created});
  }
};

TEST_F(ArchivedLessonTest, TheCatalogIsFollowedInFileOrder) {
  EXPECT_EQ(find_archived_lesson(folder(), "anything").value(), std::nullopt);  // no archive at all

  const std::string other = archived("a.md", "Use tabs");
  const std::string first = archived("b.md", "Run the linters");
  const std::string second = archived("c.md", "Run the linters");
  const std::string gone = serialize_catalog_entry({"learning", "gone.md", "t", "x", {}, 0.5, "2025-03-04T10:11:12Z"});
  std::string last = archived("d.md", "Indent with spaces");
  last.pop_back();  // the last line has no line feed
  // Lines that do not decode, text or not, cost only themselves.
  write_text(catalog(), other + "{broken\n\xff\xfe\n" + gone + first + "\r\n" + second + last);

  struct Case {
    std::string asked;
    std::optional<std::string> file;
  } cases[] = {
      {"Run the linters", "b.md"},        // the first of two with this content
      {"  Run the linters \n", "b.md"},   // white space at the ends does not count
      {"Indent with spaces", "d.md"},     // the last line without a line feed
      {"Run the linters twice", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = find_archived_lesson(folder(), c.asked);
    ASSERT_TRUE(found) << c.asked << ": " << found.error().to_string();
    if (!c.file) {
      EXPECT_EQ(*found, std::nullopt) << c.asked;
      continue;
    }
    ASSERT_TRUE(*found) << c.asked;
    EXPECT_EQ((*found)->path, (folder() / ".archive" / "learning" / *c.file).string()) << c.asked;
  }
}

// A last line that a crash tore inside a character costs only itself: the
// lines before it are found, and the next archiving cuts it off.
TEST_F(ArchivedLessonTest, ATornLastLineCostsOnlyItself) {
  const std::string first = archived("a.md", "Run the linters");
  std::string torn = archived("b.md", "Prefer r\xC3\xA9sum\xC3\xA9s");
  torn = torn.substr(0, torn.find("\xC3") + 1);
  write_text(catalog(), first + torn);
  auto found = find_archived_lesson(folder(), "Run the linters");
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(*found);

  Lesson later = testing::project_lesson("Pin the toolchain");
  ASSERT_TRUE(store_lesson(later));
  ASSERT_TRUE(archive_lesson(later));
  EXPECT_TRUE(read_text(catalog()).starts_with(first + "{")) << read_text(catalog());
  for (const char* content : {"Run the linters", "Pin the toolchain"}) {
    auto again = find_archived_lesson(folder(), content);
    ASSERT_TRUE(again) << content << ": " << again.error().to_string();
    EXPECT_TRUE(*again) << content;
  }
}

TEST_F(ArchivedLessonTest, AnUnreadableCatalogOrFileIsAnError) {
  const std::string line = archived("a.md", "Run the linters");
  // A catalog that is a folder.
  fs::create_directories(catalog());
  auto refused = find_archived_lesson(folder(), "Run the linters");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("read learning catalog " + catalog().string() + ": "))
      << refused.error().to_string();
  fs::remove(catalog());
  // A listed file the store cannot read ends the lookup before a later match.
  fs::create_directories(folder() / ".archive" / "learning" / "dir.md");
  write_text(catalog(),
             serialize_catalog_entry({"learning", "dir.md", "t", "x", {}, 0.5, "2025-03-04T10:11:12Z"}) + line);
  EXPECT_FALSE(find_archived_lesson(folder(), "Run the linters"));
}

}  // namespace
}  // namespace wendro::memory
