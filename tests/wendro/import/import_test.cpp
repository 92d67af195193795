// Memory import without the binary: link-free access, cutting, the catalog
// over fixture trees, the journal texts' readers, the journal and the apply.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/held_temp.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/import/apply.hpp"
#include "wendro/import/catalog.hpp"
#include "wendro/import/files.hpp"
#include "wendro/import/journal.hpp"
#include "wendro/import/records.hpp"
#include "wendro/memory/lesson_file.hpp"

namespace wendro::memory_import {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_text;

// A plain name is one that can stand as a single path component. The length limit is inclusive, so
// 240 characters pass and 241 do not. Inner dots and spaces are fine, but the same characters at
// the end are refused.
TEST(ImportFiles, PlainNameTest) {
  for (const std::string& ok : std::vector<std::string>{"web", "a.b", std::string(240, 'x'), "x y"})
    EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  // The lone underscore is refused because it is the folder name used for records without a
  // project, as in memory/_ below; a project of that name would share its folder. The last entry
  // is U+0085, a control character that UTF-8 encodes in two bytes, so a check for bytes below
  // 0x20 would let it through.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "_", "a/b", "a\\b", "a:b", "a.", "a ", "a\tb",
                                                         std::string(241, 'x'), "a\xc2\x85"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  EXPECT_TRUE(has_control_chars("a\xc2\x85"));
  EXPECT_FALSE(has_control_chars("plain text with spaces"));
}

TEST(ImportFiles, ALinkBelowTheBaseIsRefusedButNotAmongItsAncestors) {
  testing::TempDir temp;
  write_text(temp / "real/sub/file.md", "x");
  fs::create_directories(temp / "base");
  fs::create_directory_symlink(temp / "real/sub", temp / "base/linked");
  fs::create_symlink(temp / "real/sub/file.md", temp / "base/file.md");
  write_text(temp / "base/plain.md", "y");
  // Here the link is a folder in the middle of the path and the last component is a regular file.
  // A check of the last component alone would follow the link and read outside the base.
  auto folder_link = open_without_links(temp / "base", "linked/file.md");
  ASSERT_FALSE(folder_link);
  EXPECT_EQ(folder_link.error().kind, OpenFailure::Kind::link);
  auto file_link = open_without_links(temp / "base", "file.md");
  ASSERT_FALSE(file_link);
  EXPECT_EQ(file_link.error().kind, OpenFailure::Kind::link);
  // A missing file has its own failure kind, so a caller can tell an absent source from one
  // refused for being a link.
  EXPECT_EQ(open_without_links(temp / "base", "missing.md").error().kind, OpenFailure::Kind::not_found);
  // The base itself may be reached through a link.
  fs::create_directory_symlink(temp / "base", temp / "alias");
  auto through = open_without_links(temp / "alias", "plain.md");
  ASSERT_TRUE(through);
  EXPECT_EQ(*read_bounded_text(*through, 10), "y");
}

TEST(ImportCutting, ParagraphsItemsAndHeadings) {
  // Blank lines separate passages and a single line break does not, so "two" and "more" stay
  // together. Text above any heading has an empty section key.
  auto plain = cut_passages("one\n\ntwo\nmore\n\nthree", MemoryLayout::plain, std::nullopt);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[1].text, "two\nmore");
  EXPECT_TRUE(plain[0].section_key.empty());

  // A bullet starts a new passage even when it is nested, and its indentation is dropped. An
  // unmarked line such as "continued" joins the item before it.
  auto items = cut_passages("## Setup\n- a\n  - b\ncontinued\n* c\n1. one\n2. two", MemoryLayout::plain, std::nullopt);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text, "- a");
  EXPECT_EQ(items[1].text, "- b\ncontinued");
  EXPECT_EQ(items[2].text, "* c\n1. one\n2. two");  // numbered lines are no breaks
  EXPECT_EQ(items[0].heading_line, "## Setup");

  // A heading closes the open headings of its own level and deeper. "## Usage" therefore drops
  // "### Windows" and "## Setup" but keeps "# Guide". Headings without text under them yield no
  // passage, which leaves one.
  auto stack = cut_passages("# Guide\n## Setup\n### Windows\n## Usage\ntext", MemoryLayout::plain, std::nullopt);
  ASSERT_EQ(stack.size(), 1u);
  EXPECT_EQ(stack[0].headings, (std::vector<std::string>{"# Guide", "## Usage"}));
  // The section key is the SHA-256 of compact JSON that pairs each open heading's level with its
  // full line. Extra whitespace in that JSON or a change of order would give every section a
  // different key.
  EXPECT_EQ(stack[0].section_key, sha256::hex_digest(R"([[1,"# Guide"],[2,"## Usage"]])"));
  // "#Word" counts as a heading although no space follows the sign. Being level one, it leaves
  // nothing of the earlier line with eight signs in the heading list.
  auto deep = cut_passages("######## Deep\nx\n#Word\ny", MemoryLayout::plain, std::nullopt);
  EXPECT_EQ(deep[1].headings, (std::vector<std::string>{"#Word"}));
}

TEST(ImportCutting, CodexLayoutsGiveProjectsFromPaths) {
  testing::TempDir temp;
  // The .git folder is what marks work/app as a project root, and the project takes its name,
  // "app", from that folder.
  fs::create_directories(temp / "work/app/.git");
  const std::string app = (temp / "work/app").string();
  // A cwd line holds for its whole thread, so both paragraphs of thread 7 belong to "app". Thread
  // 8 has none and must not inherit it. Thread 9 has two, and even though they agree no project is
  // chosen.
  auto threads = cut_passages("## Thread 7\ncwd: " + app + "\nfirst\n\nsecond\n## Thread 8\nthird\n## Thread 9\ncwd: " +
                                  app + "\ncwd: " + app + "\nx",
                              MemoryLayout::threads, std::nullopt);
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads[0].project, "app");
  EXPECT_EQ(threads[0].text, "cwd: " + app + "\nfirst");
  EXPECT_EQ(threads[1].project, "app");
  EXPECT_EQ(threads[2].project, std::nullopt);
  EXPECT_EQ(threads[3].project, std::nullopt);

  // The path in applies_to ends at the semicolon, so ";more" is no part of it. The next top-level
  // heading ends the group and its project with it.
  auto groups = cut_passages("# Task Group: build\napplies_to: cwd=" + app + ";more\nx\n# Other\ny",
                             MemoryLayout::task_groups, std::nullopt);
  EXPECT_EQ(groups[0].project, "app");
  EXPECT_EQ(groups.back().project, std::nullopt);

  // A path in a third-level heading names a project only under "## What's in Memory". The same
  // heading under "## Later" is ordinary text structure and gives none.
  auto summary = cut_passages("## What's in Memory\n### " + app + "\nx\n## Later\n### " + app + "\ny",
                              MemoryLayout::memory_summary, std::nullopt);
  EXPECT_EQ(summary[0].project, "app");
  EXPECT_EQ(summary[1].project, std::nullopt);

  // Path text is refused rather than repaired: a comma, a leading double slash or a ".." component
  // gives no project. The src folder is never created here, so the search for the root must also
  // work upwards from a folder that does not exist.
  EXPECT_EQ(project_from_path_text(app + ",b"), std::nullopt);
  EXPECT_EQ(project_from_path_text("//server/share/x"), std::nullopt);
  EXPECT_EQ(project_from_folder(app + "/../x"), std::nullopt);
  EXPECT_EQ(project_from_folder(app + "/src"), "app");
  EXPECT_EQ(claude_project_slug("/home/ann/my.app"), "-home-ann-my-app");
  // One dash replaces one character, not one byte. The two-byte letter here yields a single dash,
  // giving "-a--x"; replacing bytewise would give "-a---x" and miss the client's folder.
  EXPECT_EQ(claude_project_slug("/a/\xc3\xa9x"), "-a--x");
}

// Points every client at folders under one temporary home, so a scan reads only what the test has
// written. The member temp must be declared before env, because env's initializer uses its path.
class ImportCatalog : public ::testing::Test {
 protected:
  AgentFolders folders() const {
    AgentFolders f;
    f.home = temp / "home";
    f.claude = temp / "home/.claude";
    f.codex = temp / "home/.codex";
    f.pi = temp / "home/.pi/agent";
    f.opencode = temp / "home/.config/opencode";
    // Sentrel's folder is set only when the test has created it, so tests that leave it out scan
    // without that source.
    if (fs::exists(temp / "sentrel")) f.sentrel = temp / "sentrel";
    return f;
  }
  testing::TempDir temp;
  testing::ScopedEnv env{{"HOME", (temp / "home").string()}};
};

// The scan starts in pkg/web and climbs to the project root, and the entries come out nearest
// folder first. Text found below the root gets a line naming its sub-folder, since the rule would
// otherwise read as valid for the whole project.
TEST_F(ImportCatalog, ProjectWalkMarksSubFoldersAndNamesEveryClientOnce) {
  fs::create_directories(temp / "work/app/.git");
  write_text(temp / "work/app/AGENTS.md", "root rule");
  write_text(temp / "work/app/pkg/web/AGENTS.md", "web rule");
  write_text(temp / "work/app/pkg/web/.claude/rules/a/b.md", "nested rule");
  // The link leads to a file that the walk reads anyway under its own name. It still becomes a
  // note for its client and not a fourth entry.
  fs::create_symlink(temp / "work/app/AGENTS.md", temp / "work/app/pkg/web/CLAUDE.md");
  auto catalog = scan_import_sources(folders(), {ScopeKind::project, temp / "work/app/pkg/web"});
  ASSERT_EQ(catalog.entries.size(), 3u);
  const auto& web = catalog.entries[0];
  // Four clients read the same AGENTS.md, so it is listed once with four names instead of four
  // times.
  EXPECT_EQ(web.clients, (std::vector<std::string>{"Sentrel", "Codex", "OpenCode", "pi"}));
  EXPECT_EQ(web.text, "Only in pkg/web within this project:\nweb rule");
  EXPECT_EQ(web.project, "app");
  std::string id = (temp / "work/app/pkg/web/AGENTS.md").string();
  // The length is given explicitly because a string built from the bare literal would end at the
  // first NUL. The hashed id is the path, two NUL bytes and the digit 0.
  id += std::string("\0\0", 2) + "0";
  EXPECT_EQ(web.id, sha256::hex_digest(id));
  EXPECT_EQ(catalog.entries[1].text, "Only in pkg/web within this project:\nnested rule");
  EXPECT_EQ(catalog.entries[2].text, "root rule");
  EXPECT_EQ(catalog.notes["Claude Code"],
            std::vector<std::string>{(temp / "work/app/pkg/web/CLAUDE.md").string() +
                                     ": cannot open regular file without following links"});
}

TEST_F(ImportCatalog, ClientMemoriesLessonsAndLimits) {
  const fs::path claude = temp / "home/.claude";
  // The first line is an index entry that links to another file, and it is left out of the
  // passages; the second is a memory in itself and is kept.
  write_text(claude / "projects/-x/memory/MEMORY.md", "- [Build](build.md) how to build\n- plain note\n");
  // Front matter is not cut off as a paragraph of its own: it stays joined to the first paragraph,
  // and only the blank line after "first" starts a new passage.
  write_text(claude / "CLAUDE.md", "---\nname: x\n---\nfirst\n\nsecond");
  // 524,288 bytes is 512 KiB, the largest size that is read. The file one byte larger is refused
  // before cutting, so the two files end in different notes.
  write_text(claude / "rules/big.md", std::string(524'288, 'a'));
  write_text(claude / "rules/bigger.md", std::string(524'289, 'a'));
  fs::create_directories(temp / "sentrel");
  memory::Lesson lesson = memory::default_lesson();
  lesson.content = "Prefer small commits.";
  lesson.title = "Commits";
  // The user rule carries its own copies of content, scope, project and role, and the lines below
  // fill them to agree with the lesson. Its quote is what appears after "Original quote:" in the
  // passage.
  lesson.user_rule = memory::UserRuleProvenance{};
  lesson.user_rule->quote = "keep commits small";
  lesson.user_rule->session = "s1";
  lesson.user_rule->message_id = "m1";
  lesson.user_rule->content = lesson.content;
  lesson.user_rule->scope = lesson.scope;
  lesson.project = lesson.user_rule->project = "web";
  lesson.role = lesson.user_rule->role = "developer";
  ASSERT_TRUE(memory::write_lesson_file(temp / "sentrel/learning/web/developer/l1.md", lesson));
  // Depth decides here. Under web a lesson lies one role folder deeper, so loose.md leaves no note
  // at all, while broken.md directly under the underscore folder is tried as a record and
  // reported.
  write_text(temp / "sentrel/learning/web/loose.md", "not a source");
  write_text(temp / "sentrel/learning/_/broken.md", "no front matter");
  auto catalog = scan_import_sources(folders(), {});
  std::vector<std::string> texts;
  for (const auto& e : catalog.entries) texts.push_back(e.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "---\nname: x\n---\nfirst"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "- plain note"), texts.end());
  for (const auto& t : texts) EXPECT_EQ(t.find("[Build]"), std::string::npos);
  auto lesson_entry = std::find_if(catalog.entries.begin(), catalog.entries.end(),
                                   [](const SourcePassage& e) { return e.kind == SourceKind::lesson; });
  ASSERT_NE(lesson_entry, catalog.entries.end());
  EXPECT_EQ(lesson_entry->text, "Prefer small commits.\nOriginal quote: keep commits small");
  EXPECT_EQ(lesson_entry->project, "web");
  EXPECT_EQ(lesson_entry->clients, std::vector<std::string>{"Sentrel"});
  const auto& claude_notes = catalog.notes["Claude Code"];
  // A file at the size limit is read (its one passage is too long to show).
  EXPECT_NE(std::find(claude_notes.begin(), claude_notes.end(),
                      (claude / "rules/big.md").string() + ": passage exceeds display budget"),
            claude_notes.end());
  EXPECT_NE(std::find(claude_notes.begin(), claude_notes.end(),
                      (claude / "rules/bigger.md").string() + ": not a regular file within size limit"),
            claude_notes.end());
  EXPECT_EQ(catalog.notes["Sentrel"],
            std::vector<std::string>{(temp / "sentrel/learning/_/broken.md").string() + ": unsupported native record"});
}

TEST(ImportRecords, StrictReadersOfTheJournalTexts) {
  // This draft has no project field and carries an unknown one, "other". Both are accepted: the
  // missing project reads as none and the unknown field is skipped.
  const std::string draft =
      R"({"key":"k","id":"i","revision":"r","source":"/s","passage":"p","title":"t","content":"c","disposition":"skip","reason":"","other":[1]})";
  auto read = read_passage_draft_text("[" + draft + ",null,null,false] \n");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->project, std::nullopt);
  EXPECT_FALSE(read->lesson);
  struct Case {
    std::string text, error;
  };
  // Each text breaks one rule: the outer tuple has exactly four parts, the last is a real boolean,
  // nothing but whitespace follows, and no key repeats. The draft given as an array has ten
  // elements where eleven are expected.
  const std::vector<Case> bad{
      {"[" + draft + ",null,null]", "invalid length 3, expected a tuple of size 4"},
      {"[" + draft + ",null,null,null]", "invalid type: null, expected a boolean"},
      {"[" + draft + ",null,5,false]", "invalid type"},
      {"[" + draft + ",null,null,false]x", "trailing characters"},
      {R"([["k","i","r",null,"/s","p","t","c",null,"skip"],null,null,false])", "struct Draft with 11 elements"},
      {R"([{"key":"k","key":"k"},null,null,false])", "duplicate field `key`"},
  };
  for (const auto& c : bad) {
    auto r = read_passage_draft_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
  // A plan item may be an object or an array of its three values in order. Writing always gives
  // the object form, so the second item changes shape but not meaning.
  auto plan = parse_import_plan(R"([{"id":"a","revision":"b","project":null},["c","d","web"]])");
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)[1].project, "web");
  EXPECT_EQ(write_import_plan(*plan), R"([{"id":"a","revision":"b","project":null},{"id":"c","revision":"d","project":"web"}])");
  // Plans are read more strictly than drafts. The project must be present even when it is null,
  // and an unknown field is an error instead of being skipped.
  auto missing = parse_import_plan(R"([{"id":"a","revision":"b"}])");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `project`"), std::string::npos);
  auto unknown = parse_import_plan(R"([{"id":"a","revision":"b","project":null,"x":1}])");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().to_string().find("unknown field `x`"), std::string::npos);

  // A lesson comes back with the draft's import keys, whatever the text says.
  Draft d{"k", "id1", "rev1", std::nullopt, "/s", "p", "t", "c", std::nullopt, "searchable note", "r", {}, "f", false};
  d.lesson = memory::default_lesson();
  d.lesson->content = "c";
  auto text = write_passage_draft(d);
  ASSERT_TRUE(text);
  // The written order of the fields is fixed, and an absent project is written out as null rather
  // than dropped.
  EXPECT_TRUE(text->starts_with(R"([{"key":"k","id":"id1","revision":"rev1","project":null,"source":"/s",)"));
  auto back = read_passage_draft_text(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lesson->extra.at("import_id"), "id1");
  EXPECT_EQ(back->lesson->extra.at("import_revision"), "rev1");
  EXPECT_EQ(back->stored_fingerprint, "f");
  EXPECT_EQ(draft_answer_value(d).dump().substr(0, 12), R"({"content":")");
  // The byte 0xFF never occurs in valid UTF-8. The writer returns an error for such a path,
  // because JSON text could not hold it unchanged.
  d.source = "\xff";
  EXPECT_EQ(write_passage_draft(d).error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(ImportApply, DestinationsStayInsideTheirFolders) {
  Draft note;
  note.id = "x";
  // Without a project the underscore stands in twice, as the folder and in the hashed text "_:x".
  // As the file name holds only the hash, characters in an id cannot shape the path.
  EXPECT_EQ(*import_record_path(note), fs::path("memory/_") / ("import-" + sha256::hex_digest("_:x") + ".md"));
  note.project = "web";
  EXPECT_EQ(*import_record_path(note), fs::path("memory/web") / ("import-" + sha256::hex_digest("web:x") + ".md"));
  Draft lesson;
  // This flag, and not the presence of a lesson, selects the learning folder: the draft in the
  // next test has a lesson and still goes to memory. With the flag set, a draft without a lesson
  // has no record to place.
  lesson.verify_evidence = true;
  lesson.project = "web";
  EXPECT_EQ(import_record_path(lesson).error().to_string(), "missing native record");
  lesson.lesson = memory::default_lesson();
  lesson.lesson->content = "c";
  // Only the part before the colon becomes the role's folder, so "reviewer:strict" goes to
  // reviewer. That is why "..:x" is tried below: it turns into ".." only after the cut.
  lesson.lesson->role = "reviewer:strict";
  auto path = import_record_path(lesson);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), fs::path("learning/web/reviewer"));
  // A role taken from another agent's file that would leave the folder.
  for (std::string role : {"..:x", "../../etc", ".", "a/b"}) {
    lesson.lesson->role = role;
    auto refused = import_record_path(lesson);
    ASSERT_FALSE(refused) << role;
    EXPECT_EQ(refused.error().to_string(), "invalid record id");
  }
  memory::Lesson linked = memory::default_lesson();
  // The message number must be present, not negative and free of trailing characters. The session
  // name becomes a file name under sessions, so it has to be a single component and not "..".
  for (std::string link : {"session://abc/message/0", "session://abc/message/", "session://abc/message/-3",
                           "session://abc/message/3x", "session://a/b/message/1", "session://../message/1"}) {
    linked.evidence = {link};
    EXPECT_FALSE(verify_lesson_evidence(linked)) << link;
  }
}

// An apply that meets a system error names the file or folder it was at:
// the receipt is all the person sees of it.
TEST(ImportApply, ASystemErrorNamesThePathItMet) {
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  Draft note;
  note.id = "x";
  note.revision = "r1";
  note.lesson = memory::default_lesson();
  note.lesson->content = "Keep release notes in NEWS.md.";
  SourcePassage entry;
  entry.id = "x";
  entry.revision = "r1";
  // The temporary folder may itself lie behind a link, and the error names the resolved path.
  // "data" is appended afterwards because canonical fails on a path that does not exist yet.
  const fs::path data = fs::canonical(temp.path()) / "data";
  const fs::path target = data / "memory/_" / ("import-" + sha256::hex_digest("_:x") + ".md");
  // The destination folder is a file: opening below it fails.
  write_text(data / "memory/_", "not a folder\n");
  auto refused = apply_import_draft(note, {entry});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Could not read " + target.string() + ": Not a directory (os error 20)");
  // The record's place is a folder: the check's own words stand as they are.
  fs::remove(data / "memory/_");
  fs::create_directories(target);
  EXPECT_EQ(apply_import_draft(note, {entry}).error().to_string(), "Not a regular stored record");
  // The folder is empty, so a plain remove is enough. The same draft is then saved, which shows
  // that the two refusals left nothing behind that blocks a later attempt.
  fs::remove(target);
  EXPECT_EQ(*apply_import_draft(note, {entry}), "saved");
}

// The evidence check reads only the parts of the saved record it needs: a
// turn block the full loader refuses fails no link, a damaged message does.
TEST(ImportApply, EvidenceReadsOnlyWhatTheCheckNeeds) {
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  memory::Lesson lesson = memory::default_lesson();
  lesson.role = "dev";
  lesson.project = "p";
  lesson.content = "lint before commit";
  // The number is no zero-based index. It reaches the user message, which is second in the array
  // and has timestamp 2, and whose text contains the lesson's words.
  lesson.evidence = {"session://s1/message/2"};
  const json messages = json::array({{{"role", "assistant"}, {"content", "hello"}, {"timestamp", 1}},
                                     {{"role", "user"}, {"content", "Please lint before commit."}, {"timestamp", 2}}});
  // In the first case both the model and the turn have the wrong type, yet the link holds. The
  // last case damages only the assistant message, which the link does not name, and still fails
  // because the messages are read together.
  const struct {
    const char* name;
    json record;
    bool verified;
  } cases[] = {
      {"a turn block of the wrong shape",
       {{"info", {{"name", "s1"}, {"role", "dev"}, {"model", 5}}},
        {"project", "p"},
        {"messages", messages},
        {"turn", "not a turn"}},
       true},
      {"another project", {{"info", {{"name", "s1"}, {"role", "dev"}}}, {"project", "q"}, {"messages", messages}}, false},
      {"a damaged message elsewhere",
       {{"info", {{"name", "s1"}, {"role", "dev"}}},
        {"project", "p"},
        {"messages", json::array({{{"role", "assistant"}, {"content", "hello"}, {"timestamp", -1}}, messages[1]})}},
       false},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same s1.json, the file the link's session name leads to, so no
    // case sees the record of the one before.
    write_text(temp / "data" / "sessions" / "s1.json", c.record.dump());
    EXPECT_EQ(verify_lesson_evidence(lesson), c.verified) << c.name;
  }
}

class ImportJournal : public ::testing::Test {
 protected:
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
};

TEST_F(ImportJournal, BusyLockSummaryAndDiscardOfDamagedTexts) {
  ImportScope scope;
  auto path = import_journal_path(scope);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "import-v1-clients.sqlite");
  ImportScope project{ScopeKind::project, "/w/app"};
  ImportScope older{ScopeKind::older, "/w/app"};
  // Both names hash the same folder, and only the "project-" part keeps the two scopes from
  // sharing one journal.
  EXPECT_EQ(import_journal_path(project)->filename(), "import-v1-project-" + sha256::hex_digest("/w/app") + ".sqlite");
  EXPECT_EQ(import_journal_path(older)->filename(), "import-v1-" + sha256::hex_digest("/w/app") + ".sqlite");

  // A journal file that does not exist is no error: the read succeeds and holds no review. The
  // star unwraps the result, and the check is on the optional inside.
  EXPECT_FALSE(*read_saved_review(*path));
  {
    auto journal = open_import_journal(scope);
    ASSERT_TRUE(journal) << journal.error().to_string();
    // The first journal is still open in this block, so the second open must fail at once. The
    // typed detail lets a caller recognise a busy import without comparing the message.
    auto second = open_import_journal(scope);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().find_detail<ImportBusy>());
    EXPECT_EQ(second.error().to_string(), "Another import is busy");
    EXPECT_FALSE(*read_saved_review(*path));  // tables, no job
    // Rows are written directly to get a state the normal writer would not produce: the job row
    // makes it a saved review, and the passage's draft is not JSON.
    ASSERT_TRUE(journal->conn().exec("INSERT INTO job(id,plan) VALUES ('j','[]')"));
    ASSERT_TRUE(journal->conn().exec("INSERT INTO passage(pos,draft) VALUES (0,'not json')"));
    auto damaged = read_saved_review(*path);  // read while the journal is held
    ASSERT_FALSE(damaged);
  }
  // The block above has ended and released the journal, which the discard needs for itself.
  ASSERT_TRUE(discard_saved_review(scope));
  EXPECT_FALSE(*read_saved_review(*path));
  EXPECT_GT(fs::file_size(*path), 0u);  // emptied, not replaced
  // Discarding is meant only for a review that cannot be read. After the first discard the journal
  // reads as empty, so a second one is refused.
  auto again = discard_saved_review(scope);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "The saved review is readable or already gone. Reopen its progress.");
}

// A journal that is no database is replaced by an empty file made beside it;
// the empty files that a discard killed half-way left there go, and nothing
// else of the data folder.
TEST_F(ImportJournal, TheDiscardOfADamagedFileRemovesOnlyItsOwnDeadLeftovers) {
  ImportScope scope;
  auto path = import_journal_path(scope);
  ASSERT_TRUE(path);
  // These bytes lack the header with which every SQLite file begins, so there are no tables to
  // empty and the file itself has to be replaced.
  testing::write_text(*path, std::string(8192, '\x5a'));
  // A leftover goes only when its name fits exactly, nobody holds it and it is old enough. The
  // first meets all three. The others fail one each: held, too young, five characters after the
  // prefix instead of six, and a different prefix.
  const testing::TempFileCase cases[] = {
      {".import-discard-AbC123", false, true},
      {".import-discard-HeLd12", true, false},
      {".import-discard-YoUng1", false, false, testing::kYoungTempAge},
      {".import-discard-AbC12", false, false},
      {".notes.txt.tmpAbCdEf", false, false},
  };
  // The descriptors are kept until the test ends. If they were closed inside the loop, the held
  // file would look abandoned when the discard runs.
  std::vector<files::UniqueFd> writers;
  for (const auto& c : cases)
    writers.push_back(testing::write_temp_file(path->parent_path() / c.name, "", c.held, c.age));
  auto discarded = discard_saved_review(scope);
  ASSERT_TRUE(discarded) << discarded.error().to_string();
  // The replacement is a file of zero bytes, unlike the readable journal above, which keeps its
  // tables and so stays larger than zero.
  EXPECT_EQ(fs::file_size(*path), 0u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(path->parent_path() / c.name), !c.removed) << c.name;
  // Counting every file with the prefix also catches a temporary file that this discard might have
  // made and not renamed into place.
  std::size_t discards = 0;
  for (const auto& entry : fs::directory_iterator(path->parent_path()))
    discards += entry.path().filename().string().starts_with(".import-discard-");
  EXPECT_EQ(discards, 3u);  // the three kept above: the discard left none of its own
}

}  // namespace
}  // namespace wendro::memory_import
