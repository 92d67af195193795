/*
 * Pins down how a lesson is written to and read from its Markdown file, its JSON form and its
 * archive catalog line, and how the store treats the folders that hold these files. The plain
 * tests work on text and values alone, while the fixture tests write below a data folder of their
 * own. Parsing has three outcomes that the store tests build on: a lesson, no lesson, or an error
 * that sends the file to quarantine unless its format is newer. Lesson references, made from
 * project, role and file stem, tie together superseding, archiving and lookup.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/support/held_temp.hpp"
#include "tests/wendro/memory/memory_fixture.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/core/files.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/provenance.hpp"
#include "wendro/memory/store.hpp"

namespace wendro::memory {
namespace {

using ::testing::HasSubstr;
using testing::MemoryTest;
using wendro::testing::read_text;
using wendro::testing::write_text;

// A front matter block left open on purpose: each case appends its own keys and then the closing
// `---`.
const std::string kHead = "---\nformat_version: 1\ncontent: \"x\"\n";

// With the error code overload, a folder that cannot be opened gives an empty list instead of an
// exception. The order of the entries is unspecified, so callers must not rely on it.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  return out;
}

// Text that is no lesson still parses without error and gives an empty optional. Hence each case
// first requires success and then compares whether a lesson came out.
TEST(LessonFileTest, ParsesTheTolerantForms) {
  struct Case {
    std::string name;
    std::string text;
    bool lesson;
    std::function<void(const Lesson&)> check;
  } cases[] = {
      {"no opening", "format_version: 1\ncontent: \"x\"\n---\n", false, nullptr},
      {"no closing", "---\ncontent: \"x\"\n", false, nullptr},
      {"empty content", "---\ncontent: \"\"\n---\n", false, nullptr},
      {"byte-order mark", "\xEF\xBB\xBF---\ncontent: \"x\"\n---\n", false, nullptr},
      {"version 0, CRLF", "---\r\nformat_version: 0\r\ncontent: \"x\"\r\ntitle: \"  t  \"\r\n---\r\n", true,
       [](const Lesson& l) { EXPECT_EQ(l.title, "  t  "); }},
      {"loose values", kHead + "importance: lots\nuse_count: -3\noutcome: Verified\n---\n", true,
       [](const Lesson& l) {
         // A value that is no number and a negative count both fall back to the defaults, 0.5 and
         // 0, and do not fail the file. The outcome is read in spite of its capital letter.
         EXPECT_EQ(l.importance, 0.5);
         EXPECT_EQ(l.use_count, 0u);
         EXPECT_EQ(l.outcome, Outcome::verified);
       }},
      {"loose related", kHead + "related: a, \"b\"\n---\n", true,
       [](const Lesson& l) { EXPECT_EQ(l.related, (std::vector<std::string>{"a", "b"})); }},
      {"unknown key and repeats", kHead + "title: \"one\"\ntitle: \"two\"\nwidget: \"w\"\nno colon here\n---\n", true,
       [](const Lesson& l) {
         // The last of two equal keys wins. An unknown key is kept as raw text, quotes included,
         // so that it can be written back unchanged, and the line without a colon is dropped.
         EXPECT_EQ(l.title, "two");
         EXPECT_EQ(l.extra, (std::map<std::string, std::string>{{"widget", "\"w\""}}));
       }},
      {"null provenance", kHead + "user_rule: null\n---\n", true, [](const Lesson& l) { EXPECT_FALSE(l.user_rule); }},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lesson_file(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().outermost();
    EXPECT_EQ(parsed->has_value(), c.lesson) << c.name;
    // The rows that expect no lesson carry a null check, which must not be called.
    if (c.check && *parsed) c.check(**parsed);
  }
}

// Unlike the loose values above, a bad format version, bad superseded IDs or bad provenance fail
// the whole file.
TEST(LessonFileTest, RefusesInvalidFilesWithTheirMessages) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"---\nformat_version: x\ncontent: \"x\"\n---\n", "invalid learning format_version"},
      {"---\nformat_version: \"1\"\ncontent: \"x\"\n---\n", "invalid learning format_version"},
      {"---\nformat_version: 2\ncontent: \"x\"\n---\n", "learning record format 2 is newer than supported format 1"},
      {kHead + "supersedes: a, b\n---\n", "invalid supersedes record IDs"},
      {kHead + "user_rule: {}\n---\n", "invalid user_rule provenance"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lesson_file(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().outermost(), c.message);
  }
  // The typed detail lets a caller tell a newer format from a broken file without comparing
  // messages. Index 2 is the row with format 2, so moving the rows breaks this line.
  EXPECT_TRUE(parse_lesson_file(cases[2].text).error().find_detail<UnsupportedRecordFormat>());
}

TEST(LessonFileTest, RoundTripsEveryField) {
  Lesson l = default_lesson();
  // The line feed, the quotes and the backslash each need escaping to survive inside a one-line
  // quoted value.
  l.content = "line one\nsaid \"no\" to C:\\temp";
  l.title = " padded ";
  l.tags = {"build", "two words"};
  l.importance = 1.0;
  l.related = {"x/y/z"};
  l.supersedes = {"_/20250101000000-old"};
  l.outcome = Outcome::failed;
  l.use_count = 7;
  // Extra values hold raw file text, so the quotes belong to the value.
  l.extra = {{"zeta", "\"kept\""}};
  auto text = render_lesson_file(l);
  ASSERT_TRUE(text);
  // A whole number is written without a fraction here, while the JSON form writes 1.0.
  EXPECT_THAT(*text, HasSubstr("\nimportance: 1\n"));
  // Unknown keys come after the known ones and before the closing marker.
  EXPECT_THAT(*text, HasSubstr("\nuse_count: 7\nzeta: \"kept\"\n---\n"));
  auto back = parse_lesson_file(*text);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, l);
}

TEST(LessonFileTest, BareValuesCannotAddLines) {
  Lesson l = default_lesson();
  l.content = "x";
  // Written bare, this value would put a second line into the file that reads as a scope of its
  // own.
  l.memory_type = "note\nscope: global";
  auto text = render_lesson_file(l);
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().outermost(), ::testing::StartsWith("memory_type: "));
  l.memory_type = "note";
  // A comma inside a tag is refused, and the message names the field at fault.
  l.tags = {"a,b"};
  ASSERT_FALSE(render_lesson_file(l));
  EXPECT_THAT(render_lesson_file(l).error().outermost(), ::testing::StartsWith("tags: "));
  l.tags = {};
  // A carriage return alone is refused as well, not only a line feed.
  l.scope = "scoped\r";
  EXPECT_FALSE(render_lesson_file(l));
}

// Adds nothing to the fixture; it gives these tests their suite name.
class LessonStoreTest : public MemoryTest {};

// Four files meet one load: two are moved away, one is left in place because its format is newer,
// and one loads. A single bad file must not fail the folder.
TEST_F(LessonStoreTest, QuarantinesInvalidFilesAndLeavesNewerOnes) {
  const fs::path folder = data() / "learning" / "P" / "R";
  write_text(folder / "bad.md", kHead + "supersedes: a, b\n---\n");
  write_text(folder / "newer.md", "---\nformat_version: 2\ncontent: \"x\"\n---\n");
  // These bytes are not valid UTF-8, which makes the file as invalid as one with a bad field.
  write_text(folder / "binary.md", kHead + "title: \"\xff\xfe\"\n---\n");
  write_text(folder / "good.md", kHead + "---\n");
  ::testing::internal::CaptureStderr();
  auto lessons = load_lesson_folder(folder);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lessons) << lessons.error().outermost();
  EXPECT_EQ(lessons->size(), 1u);
  EXPECT_THAT(err, HasSubstr("Invalid learning record " + (folder / "bad.md").string() + " moved to " +
                             (folder / ".invalid").string() + "/"));
  EXPECT_THAT(err, HasSubstr("-bad.md: invalid supersedes record IDs: "));
  // A file in a newer format may be perfectly good for a newer program, so it is reported but
  // neither moved nor loaded.
  EXPECT_THAT(err, HasSubstr("Learning record " + (folder / "newer.md").string() +
                             " left unchanged: learning record format 2 is newer than supported format 1"));
  EXPECT_TRUE(fs::exists(folder / "newer.md"));
  EXPECT_FALSE(fs::exists(folder / "bad.md"));
  EXPECT_FALSE(fs::exists(folder / "binary.md"));
  auto quarantined = files_in(folder / ".invalid");
  ASSERT_EQ(quarantined.size(), 2u);
  for (const auto& q : quarantined) {
    // The name is prefixed with a random version 4 UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b. Equal file names can thus be quarantined again without clashing.
    EXPECT_TRUE(std::regex_match(q.filename().string(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}-(bad|binary)\\.md")))
        << q;
  }
}

// An edit, an added file and a removed file must each show in the very next load, so results kept
// from an earlier read may not outlive a change in the folder.
TEST_F(LessonStoreTest, AChangedFileIsSeenByTheNextRead) {
  const fs::path folder = data() / "learning" / "P" / "R";
  write_text(folder / "a.md", "---\ncontent: \"first\"\n---\n");
  ASSERT_EQ(load_lesson_folder(folder)->at(0).content, "first");
  write_text(folder / "a.md", "---\ncontent: \"second text\"\n---\n");
  write_text(folder / "b.md", "---\ncontent: \"added\"\n---\n");
  auto lessons = load_lesson_folder(folder);
  ASSERT_EQ(lessons->size(), 2u);
  fs::remove(folder / "b.md");
  lessons = load_lesson_folder(folder);
  ASSERT_EQ(lessons->size(), 1u);
  EXPECT_EQ(lessons->at(0).content, "second text");
}

// The first write into a lesson folder removes the temporary files that
// killed writers left there; one that a writer holds, or that changed within
// the hour, stays.
TEST_F(LessonStoreTest, TheFirstWriteRemovesTheTempsOfKilledWriters) {
  const fs::path folder = data() / "learning" / "P" / "R";
  // A row gives the name, whether a writer still holds the file, whether it must be gone
  // afterwards and, where it matters, its age. The last two names do not fit the pattern of a
  // temporary file, one for its `x` and one for the missing leading dot, so they stay.
  const wendro::testing::TempFileCase cases[] = {
      {".a.md.4242.7.tmp", false, true},
      {".a.md.4242.8.tmp", true, false},
      {".a.md.4242.9.tmp", false, false, wendro::testing::kYoungTempAge},
      {".a.md.4242.x.tmp", false, false},
      {"a.md.4242.7.tmp", false, false},
  };
  // Keeps the returned descriptors open until the test ends; closing one early would make its file
  // look abandoned.
  std::vector<files::UniqueFd> writers;
  for (const auto& c : cases)
    writers.push_back(wendro::testing::write_temp_file(folder / c.name, "---\ncontent: \"part", c.held, c.age));
  Lesson l = testing::project_lesson("Keep the build green");
  // The write goes to b.md although the leftovers belong to a.md, which shows that the cleanup
  // covers the folder and not just the file being written.
  ASSERT_TRUE(write_lesson_file(folder / "b.md", l));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
  // The temporary files that remain are not read as lessons.
  EXPECT_EQ(load_lesson_folder(folder)->size(), 1u);
}

TEST_F(LessonStoreTest, NamesAndFolders) {
  Lesson l = default_lesson();
  l.created = "2025-03-04T10:11:12Z";
  struct Case {
    std::string content;
    std::string stem;
  } cases[] = {
      {"Run make test, not ninja!", "20250304101112-run-make-test-not-ninja"},
      {"  Keep logs", "20250304101112---keep-logs"},
      {std::string(50, 'q'), "20250304101112-" + std::string(40, 'q')},
      {"a" + std::string(39, ' ') + "b", "20250304101112-a"},
      {"?!", "20250304101112"},
      {"Ärger über Öl", "20250304101112-Ärger-über-Öl"},
  };
  // The stem is the digits of the creation time, a hyphen and a slug of the content. In the slug
  // ASCII letters become lower case, each space becomes a hyphen and punctuation is dropped. It is
  // cut to 40 characters before trailing hyphens go: "a", 39 spaces and "b" lose the "b" to the
  // cut and then all the hyphens, leaving "a". Leading hyphens stay, and an empty slug also drops
  // the separator.
  for (const auto& c : cases) {
    l.content = c.content;
    EXPECT_EQ(lesson_file_stem(l), c.stem) << c.content;
  }
  l.content = "x";
  l.project = "api";
  l.role = "developer:reviewer";
  // Only the part of the role before the colon counts, so both spellings share a folder and a
  // reference.
  EXPECT_EQ(lesson_ref(l), "api/developer/20250304101112-x");
  l.scope = "Global";
  // The scope is compared exactly: "Global" is not "global", so the reference keeps its project
  // and role.
  EXPECT_EQ(lesson_ref(l), "api/developer/20250304101112-x");
  l.scope = "global";
  // Global lessons use `_` in place of project and role.
  EXPECT_EQ(lesson_ref(l), "_/20250304101112-x");
  EXPECT_EQ(*project_lesson_dir("api", "developer:reviewer"), *project_lesson_dir("api", "developer"));
}

TEST_F(LessonStoreTest, RefusesProjectKeysAndRolesThatAreNotPlainNames) {
  // The explicit length of 3 keeps the null byte in the last name; without it the string would end
  // after "a". The name `_` is refused too, as it marks global references.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", ".hidden", "_", std::string("a\0b", 3)}) {
    auto folder = project_lesson_dir(bad, "developer");
    EXPECT_FALSE(folder) << bad;
    EXPECT_FALSE(project_lesson_dir("api", bad)) << bad;
  }
  // Refusing "a/b" must not leave a folder "a" behind.
  EXPECT_FALSE(fs::exists(data() / "learning" / "a"));
  auto from_json = deserialize_lesson(R"({"content":"x","project":"../../etc"})");
  ASSERT_FALSE(from_json);
  EXPECT_THAT(from_json.error().outermost(), HasSubstr("project key `../../etc` cannot name a folder"));
  LessonFolderCache cache;
  auto found = find_lesson_by_ref(cache, "../../x/20250101000000-x");
  ASSERT_TRUE(found);
  // A reference that climbs out of the store is simply not found, and the empty cache shows that
  // no folder was loaded for it.
  EXPECT_FALSE(found->found);
  EXPECT_TRUE(cache.empty());
}

TEST_F(LessonStoreTest, SupersedesDropLessonsInTheFolderAndFromTheArchive) {
  auto make = [](std::string content, std::string created) {
    return testing::project_lesson(std::move(content), "dev", std::move(created));
  };
  Lesson a = make("alpha", "2025-01-01T00:00:00Z");
  Lesson b = make("beta", "2025-01-02T00:00:00Z");
  Lesson c = make("gamma", "2025-01-03T00:00:00Z");
  // Superseding goes by reference and not by age: alpha removes beta although beta is newer. The
  // second ID matches no stored lesson and has no effect.
  a.supersedes = {lesson_ref(b), "API/dev/whatever"};
  for (const auto& l : {a, b, c}) ASSERT_TRUE(store_lesson(l));
  auto lessons = load_project_lessons("dev", "api");
  ASSERT_TRUE(lessons);
  ASSERT_EQ(lessons->size(), 2u);
  EXPECT_EQ(lessons->at(0).content, "gamma");  // newer first at equal importance
  EXPECT_EQ(lessons->at(1).content, "alpha");

  Lesson global = make("global rule", "2025-01-04T00:00:00Z");
  global.scope = "global";
  ASSERT_TRUE(store_lesson(global));
  Lesson retired = make("retired", "2025-01-05T00:00:00Z");
  retired.scope = "global";
  retired.supersedes = {lesson_ref(global)};
  ASSERT_TRUE(store_lesson(retired));
  // The superseding lesson leaves the live folder here. Its claim must still hold from the
  // archive, or the global rule would come back.
  ASSERT_TRUE(archive_lesson(retired));
  auto globals = superseded_lesson_ids();
  ASSERT_TRUE(globals);
  EXPECT_TRUE(globals->lessons.empty());

  ASSERT_TRUE(delete_lesson_file(lesson_file_stem(c), "dev", "api"));
  // Deleting the same lesson again is an error, not a silent success.
  EXPECT_EQ(delete_lesson_file(lesson_file_stem(c), "dev", "api").error().outermost(),
            "lesson '" + lesson_file_stem(c) + "' not found");
}

TEST_F(LessonStoreTest, ArchivingTwiceKeepsBothCopiesAndCatalogsEach) {
  Lesson l = testing::project_lesson("Use the staging cluster");
  l.title = "staging";
  l.importance = 0.4;
  const std::string stem = lesson_file_stem(l);
  ASSERT_TRUE(store_lesson(l));
  auto first = archive_lesson(l);
  ASSERT_TRUE(first) << first.error().outermost();
  // Archiving took the live file away, so the lesson has to be stored again before it can be
  // archived a second time.
  ASSERT_TRUE(store_lesson(l));
  auto second = archive_lesson(l);
  ASSERT_TRUE(second);
  const fs::path folder = data() / "learning" / "api" / "dev";
  // The name is taken in the archive, so the second copy gets "-1" instead of replacing the first.
  EXPECT_EQ(second->second, folder / ".archive" / "learning" / (stem + "-1.md"));
  EXPECT_TRUE(fs::exists(folder / ".archive" / "learning" / (stem + ".md")));
  const std::string line = R"({"memory_type":"learning","file":")" + stem +
                           R"(.md","title":"staging","preview":"Use the staging cluster","tags":[],"importance":0.4,)"
                           R"("created":"2025-03-04T10:11:12Z"})";
  // The second line is the first with "-1" put in before ".md"; the offset 3 skips the length of
  // ".md". Apart from the file name, both entries are equal.
  EXPECT_EQ(read_text(folder / ".archive" / "catalog.jsonl"),
            line + "\n" + line.substr(0, line.find(".md")) + "-1.md" + line.substr(line.find(".md") + 3) + "\n");
  auto missing = archive_lesson(l);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outermost(), "hot memory file is missing: " + (folder / (stem + ".md")).string());
  auto archived = list_archive_files(folder);
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->size(), 2u);
}

// An entry may be an object or an array of all seven values in field order; six values are too
// few. Tags must be a list, and a null importance is refused, unlike in a lesson's JSON.
TEST(CatalogTest, ReadsLinesAndSkipsThoseThatCannotNameAFile) {
  const std::string valid =
      R"({"memory_type":"learning","file":"a.md","title":"t","preview":"p","tags":["x"],"importance":0.5,"created":"c"})";
  EXPECT_TRUE(deserialize_catalog_entry(valid));
  EXPECT_TRUE(deserialize_catalog_entry(R"(["learning","a.md","t","p",["x"],0.5,"c"])"));
  EXPECT_FALSE(deserialize_catalog_entry(R"(["learning","a.md","t","p",["x"],0.5])"));
  EXPECT_FALSE(deserialize_catalog_entry(
      R"({"memory_type":"learning","file":"a.md","title":"t","preview":"p","tags":"x","importance":0.5,"created":"c"})"));
  EXPECT_FALSE(deserialize_catalog_entry(
      R"({"memory_type":"learning","file":"a.md","title":"t","preview":"p","tags":[],"importance":null,"created":"c"})"));
  ArchiveCatalogEntry entry = *deserialize_catalog_entry(valid);
  EXPECT_EQ(lesson_archive_path(entry, "/f"), fs::path("/f/.archive/learning/a.md"));
  // These entries are changed after decoding because the path check is a separate step. It refuses
  // parent steps in either part, an ending other than `.md` and a type with a slash.
  for (auto [type, file] : {std::pair{"learning", "../../x.md"}, {"..", "a.md"}, {"learning", "a.txt"},
                            {"a/b", "a.md"}}) {
    entry.memory_type = type;
    entry.file = file;
    EXPECT_FALSE(lesson_archive_path(entry, "/f")) << type << " " << file;
  }
}

TEST(LessonJsonTest, WritesAndReadsTheJsonForm) {
  EXPECT_EQ(serialize_lesson(default_lesson()),
            R"({"content":"","title":"","memory_type":"learning","importance":0.5,"confidence":"medium","tags":[],)"
            R"("source":"","role":"","project":"","scope":"scoped","created":"","related":[],"evidence":[],)"
            R"("user_rule":null,"supersedes":[],"artifacts":[],"outcome":"unknown","last_used":"","use_count":0})");
  Lesson l = default_lesson();
  l.content = "x";
  // Only `content` is required; every other field takes its default.
  EXPECT_EQ(*deserialize_lesson(R"({"content":"x"})"), l);
  EXPECT_THAT(deserialize_lesson(R"({"title":"x"})").error().outermost(), ::testing::StartsWith("missing field `content`"));
  EXPECT_THAT(deserialize_lesson(R"({"content":"x","content":"y"})").error().outermost(),
              HasSubstr("duplicate field `content`"));
  // JSON has no NaN, so it is written as null, and reading null gives the default 0.5. A lesson
  // with a broken importance therefore still loads.
  l.importance = std::numeric_limits<double>::quiet_NaN();
  const std::string written = serialize_lesson(l);
  EXPECT_THAT(written, HasSubstr("\"importance\":null"));
  EXPECT_EQ(deserialize_lesson(written)->importance, 0.5);
  l.importance = 1.0;
  l.path = "/somewhere.md";
  l.portable = true;
  l.extra = {{"k", "v"}};
  // The copy differs only in path, portable and extra. Equal output shows that none of the three
  // gets into the JSON.
  Lesson plain = l;
  plain.path.clear();
  plain.portable = false;
  plain.extra.clear();
  EXPECT_EQ(serialize_lesson(l), serialize_lesson(plain));
  EXPECT_THAT(serialize_lesson(l), HasSubstr("\"importance\":1.0"));
}

TEST(ProvenanceTest, ChecksAndViewsUserRules) {
  Lesson l = default_lesson();
  l.content = "Never push to main";
  l.scope = "global";
  l.project = "api";
  l.role = "dev";
  UserRuleProvenance p{"never push to main", "s1", "m1", l.content, "global", "api", "dev", {}};
  l.user_rule = p;
  EXPECT_TRUE(check_user_rule_provenance(l));
  Lesson changed = l;
  // One added space is enough to break the match, as the content is compared without trimming.
  changed.content += " ";
  EXPECT_EQ(check_user_rule_provenance(changed).error().outermost(),
            "user_rule no longer matches the verified content, type or scope");
  // The statement names project "api" but is filed under "web" below, so the first check must fail
  // until the project is corrected.
  auto statement = nlohmann::json{{"quote", "q"}, {"session", "s2"}, {"message_id", "m"}, {"content", "c"},
                                  {"scope", "scoped"}, {"project", "api"}, {"role", "ops"}};
  l.user_rule->extra["stated_in"] = codec::JsonValue(nlohmann::json{{"web", statement}});
  EXPECT_EQ(check_user_rule_provenance(l).error().outermost(),
            "user_rule stated_in does not match the statement for web");
  statement["project"] = "web";
  l.user_rule->extra["stated_in"] = codec::JsonValue(nlohmann::json{{"web", statement}});
  // One link for each session: the view for web may keep only the one of s2, the session of its
  // own statement.
  l.evidence = {"session://s2/message/4", "session://s1/message/1"};
  ASSERT_TRUE(check_user_rule_provenance(l));
  auto web = validate_user_rule_statement(l, "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->project, "web");
  EXPECT_EQ(web->role, "ops");
  EXPECT_EQ(web->source, "s2");
  EXPECT_EQ(web->evidence, std::vector<std::string>{"session://s2/message/4"});
  auto own = validate_user_rule_statement(l, "api");
  ASSERT_TRUE(own);
  // The view for the lesson's own project drops the statements made in other projects.
  EXPECT_FALSE(own->user_rule->extra.contains("stated_in"));
  // No statement covers cli, so it gets no view. Once the portable summary is recorded, it gets a
  // portable preference that carries no user rule.
  EXPECT_FALSE(validate_user_rule_statement(l, "cli"));
  record_portable_summary(l);
  auto portable = validate_user_rule_statement(l, "cli");
  ASSERT_TRUE(portable);
  EXPECT_EQ(portable->memory_type, "preference");
  EXPECT_TRUE(portable->portable);
  EXPECT_FALSE(portable->user_rule);
}

}  // namespace
}  // namespace wendro::memory
