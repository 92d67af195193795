/*
 * Drives the memory tool through its public entry point and checks both the answer text and the
 * files left on disk. Most tests build parameters with the small helpers, run the tool in a
 * project or session context, and pass the id from a store answer on to show, remove or supersede.
 * The answers are compared word for word, so a change of wording in the tool has to be made here
 * too. Lessons and user notes are placed through the lower-level store calls, because the tool
 * itself stores notes as the agent. The last test covers the reading of the arguments and the key
 * made from them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <nlohmann/json.hpp>

#include "tests/wendro/memory/memory_fixture.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/memory/tool.hpp"

namespace wendro::memory {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::MemoryTest;
using wendro::testing::read_text;
using wendro::testing::write_text;

MemoryParams store_params(std::string content, std::vector<std::string> tags = {}) {
  MemoryParams p;
  p.action = MemoryAction::store;
  p.content = std::move(content);
  // An empty list leaves `tags` unset, so the request looks like one in which the caller gave no
  // tags.
  if (!tags.empty()) p.tags = std::move(tags);
  return p;
}

MemoryParams by_id(MemoryAction action, std::string id) {
  MemoryParams p;
  p.action = action;
  p.id = std::move(id);
  return p;
}

// Returns what stands between the first two backticks: in "Stored as `x-y`." they are at 10 and
// 14, so 3 characters are taken from 11. Meant for answers that quote an id first; a text without
// a backtick comes back whole, because the wrapped positions add up to the full range.
std::string stored_id(const MemoryAnswer& answer) {
  auto start = answer.text.find('`');
  return answer.text.substr(start + 1, answer.text.find('`', start + 1) - start - 1);
}

class MemoryToolTest : public MemoryTest {};

TEST_F(MemoryToolTest, StoresANoteAsTheExactFileAndRefusesTheSameTextAgain) {
  auto first = run_memory_tool(context(), store_params("Use make test", {"build"}));
  ASSERT_FALSE(first.is_error) << first.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.text, m, std::regex("Stored as `([0-9]{14}-use-make-test)`\\.")))
      << first.text;
  // The match points into `first.text`, so the stem is copied out while that answer is alive. It
  // is a 14-digit number followed by the content in lower case with hyphens.
  const std::string stem = m[1];
  const auto file = data() / "memory" / "api" / (stem + ".md");
  const std::string text = read_text(file);
  // The time of storing differs on each run, so it is cut out of the file and put back into the
  // expected text; its form is checked separately below. The 9 is the length of "created: ", and
  // the value keeps its quotes.
  const std::string created = text.substr(text.find("created: ") + 9, text.find('\n', text.find("created: ")) -
                                                                         text.find("created: ") - 9);
  // Compares the whole file, so the order of the keys and the default written for each field that
  // was not given are fixed as well.
  EXPECT_EQ(text,
            "---\nformat_version: 1\ntitle: \"\"\ncontent: \"Use make test\"\nmemory_type: note\nimportance: 0.5\n"
            "confidence: medium\ntags: [build]\nsource: \"agent\"\nrole: \"developer\"\nproject: \"api\"\n"
            "scope: scoped\ncreated: " + created + "\nrelated: []\nevidence: []\nuser_rule: null\nsupersedes: []\n"
            "artifacts: []\noutcome: unknown\nlast_used: \"\"\nuse_count: 0\n---\n");
  EXPECT_TRUE(std::regex_match(created, std::regex(R"("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\.[0-9]+)?\+00:00")"))) << created;

  // Repeating a text is not an error: the answer names the existing note, so the caller still
  // learns its id.
  auto again = run_memory_tool(context(), store_params("Use make test", {"build"}));
  EXPECT_FALSE(again.is_error);
  EXPECT_EQ(again.text, "Not stored: the note `" + stem + "` already holds exactly this text.");
  // Counts the folder's entries, so a second note or a leftover temporary file would show up.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(MemoryToolTest, EscapedContentIsWrittenOnOneLineAndShownUnchanged) {
  // Holds a quote, a backslash and a line break. On disk each is escaped, so the value stays on
  // one line and cannot end the quoted string early; show must undo this exactly.
  const std::string content = "a\"b\\c\nd";
  auto stored = run_memory_tool(context(), store_params(content));
  ASSERT_FALSE(stored.is_error) << stored.text;
  const std::string id = stored_id(stored);
  EXPECT_THAT(read_text(data() / "memory" / "api" / (id + ".md")), HasSubstr("\ncontent: \"a\\\"b\\\\c\\nd\"\n"));
  auto shown = run_memory_tool(context(), by_id(MemoryAction::show, id));
  ASSERT_FALSE(shown.is_error) << shown.text;
  EXPECT_THAT(shown.text, StartsWith("[note, stored by an agent and not checked] id: " + id + " (this project)\n" +
                                     content + "\n"));
}

TEST_F(MemoryToolTest, RefusesBadArgumentsWithTheirMessages) {
  MemoryParams session_note = store_params("keep it short");
  session_note.scope = NoteScope::session;
  // An id made of blanks is treated as one that was not given.
  MemoryParams blank_id = by_id(MemoryAction::show, "   ");
  MemoryParams no_query;
  no_query.action = MemoryAction::search;
  MemoryParams six_queries;
  six_queries.action = MemoryAction::search;
  six_queries.query = std::vector<std::string>{"a", "b", "c", "d", "e", "f"};
  // The limits are tested at the first value beyond them: 4001 characters against 4000, and six
  // queries against five. Each message starts with the argument at fault, except where an id is
  // well formed but unknown.
  struct Case {
    MemoryParams params;
    std::string text;
  } cases[] = {
      {store_params(std::string(4001, 'x')),
       "content: a note holds at most 4000 characters and this one has 4001. Store one fact, decision or preference "
       "per note; a longer reference text belongs in a Markdown file under .box/"},
      {store_params("fine", {"a/b"}),
       "tags: `a/b` is not a tag. A tag is 1 to 40 letters, digits, spaces, `-`, `_` or `.`"},
      {session_note,
       "scope: this client does not tell Wendro which session is calling, so a note cannot be kept for the session "
       "only. Use `project` or `global`."},
      {blank_id, "id: required for action=show"},
      {no_query, "query: required for action=search"},
      {six_queries, "query: one search takes at most 5 texts and this one has 6"},
      {by_id(MemoryAction::remove, "nothing-here"), "no note has the id `nothing-here`"},
  };
  for (const auto& c : cases) {
    auto answer = run_memory_tool(context(), c.params);
    EXPECT_TRUE(answer.is_error) << c.text;
    EXPECT_EQ(answer.text, c.text);
  }
  // The arguments are checked before anything is written, so a refused store does not even leave
  // the project folder behind.
  EXPECT_FALSE(fs::exists(data() / "memory" / "api"));

  MemoryContext escaping = context();
  // The project key becomes a folder name below `memory`, so "../outside" would lead to `outside`
  // in the data folder; that is the place checked for a stray write.
  escaping.project = "../outside";
  auto refused = run_memory_tool(escaping, store_params("a note"));
  EXPECT_TRUE(refused.is_error);
  EXPECT_THAT(refused.text, StartsWith("project key `../outside` cannot name a folder"));
  EXPECT_FALSE(fs::exists(data() / "outside"));
}

TEST_F(MemoryToolTest, DeleteRefusesLessonsAndUserNotesAndRemovesAgentNotes) {
  Lesson lesson = testing::project_lesson("Run the linter before a commit", "developer");
  ASSERT_TRUE(store_lesson(lesson));
  // Lessons and notes share one id space, the file stem, so remove has to look at what kind of
  // entry it found before it deletes.
  const std::string lesson_id = lesson_file_stem(lesson);
  auto refused = run_memory_tool(context(), by_id(MemoryAction::remove, lesson_id));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, "`" + lesson_id +
                              "` is a lesson Wendro learned, not a note. This tool deletes only the notes it stored");

  NoteRequest request;
  request.content = "Answer in English";
  // Stored with the source "user", which a store through the tool cannot give: its notes carry
  // "agent".
  auto user_note = memory_store_action(context(), request, "user");
  ASSERT_TRUE(user_note) << user_note.error().outermost();
  auto kept = run_memory_tool(context(), by_id(MemoryAction::remove, user_note->id));
  EXPECT_TRUE(kept.is_error);
  EXPECT_EQ(kept.text, "`" + user_note->id + "` was loaded by the user with /protocol; only the user removes it, with "
                       "`/protocol remove " + user_note->id + "`");
  // The refusal must come before the deletion, so the file is still there.
  EXPECT_TRUE(fs::exists(data() / "memory" / "api" / (user_note->id + ".md")));

  auto agent = run_memory_tool(context(), store_params("Deploys go through staging"));
  auto deleted = run_memory_tool(context(), by_id(MemoryAction::remove, stored_id(agent)));
  EXPECT_FALSE(deleted.is_error);
  EXPECT_EQ(deleted.text, "Deleted the note `" + stored_id(agent) + "`.");
  EXPECT_FALSE(fs::exists(data() / "memory" / "api" / (stored_id(agent) + ".md")));
}

TEST_F(MemoryToolTest, ShowFindsArchivedLessonsOfTheProjectOnly) {
  Lesson lesson = testing::project_lesson("Migrations run before the deploy", "developer");
  lesson.evidence = {"session://s1/message/3"};
  ASSERT_TRUE(store_lesson(lesson));
  ASSERT_TRUE(archive_lesson(lesson));
  // The stem does not change when a lesson is archived, so an id handed out earlier still finds
  // it.
  const std::string id = lesson_file_stem(lesson);
  auto shown = run_memory_tool(context(), by_id(MemoryAction::show, id));
  ASSERT_FALSE(shown.is_error) << shown.text;
  EXPECT_EQ(shown.text, "[lesson] id: " + id + " (this project)\nMigrations run before the deploy\n"
                        "stored: 2025-03-04T10:11:12Z\nevidence: session://s1/message/3\n");
  MemoryContext other = context();
  // From another project the answer is the same as for an id that does not exist, so it does not
  // reveal that the entry is there.
  other.project = "web";
  auto missing = run_memory_tool(other, by_id(MemoryAction::show, id));
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "id: no entry has the id `" + id + "`");
}

TEST_F(MemoryToolTest, SessionNotesReplaceAndCountTheirBudget) {
  // Only a context that names its session can hold session notes; they are kept in a folder of
  // that session and not with the project's notes.
  auto session = context("sess-1");
  MemoryParams first = store_params("Keep answers short");
  first.scope = NoteScope::session;
  auto a = run_memory_tool(session, first);
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.text, "Stored as `" + stored_id(a) +
                        "` for this session. It is shown to you in every request from the next one on.");
  MemoryParams second = store_params("Keep answers very short");
  second.scope = NoteScope::session;
  // The same id given twice counts as one replacement, and the superseded note's file is deleted.
  second.supersedes = std::vector<std::string>{stored_id(a), stored_id(a)};
  auto b = run_memory_tool(session, second);
  ASSERT_FALSE(b.is_error) << b.text;
  EXPECT_THAT(b.text, ::testing::EndsWith(" Replaced 1 older note(s)."));
  EXPECT_FALSE(fs::exists(data() / "session-memory" / "sess-1" / (stored_id(a) + ".md")));

  // Session notes have a far lower limit than the 4000 characters of other notes, and a text that
  // is one character too long is refused, not cut.
  MemoryParams too_long = store_params(std::string(201, 'y'));
  too_long.scope = NoteScope::session;
  auto refused = run_memory_tool(session, too_long);
  EXPECT_TRUE(refused.is_error);
  EXPECT_THAT(refused.text, StartsWith("content: a session note holds at most 200 characters and this one has 201."));
}

// No embedder is installed here. The search must report that as an error, because an empty result
// would wrongly say that nothing matches.
TEST_F(MemoryToolTest, SearchWithoutAnEmbeddingModelAnswersItsError) {
  MemoryParams p;
  p.action = MemoryAction::search;
  p.query = std::vector<std::string>{"deploy steps"};
  auto answer = run_memory_tool(context(), p);
  EXPECT_TRUE(answer.is_error);
  EXPECT_THAT(answer.text, StartsWith("the embedding model is not available"));
}

TEST(MemoryParamsTest, ReadsArgumentsAndKeysThemCanonically) {
  // The unknown key `extra` is dropped and the order of the input does not matter: the canonical
  // form lists the known keys in a fixed order and writes null for the ones not given.
  auto params = deserialize_memory_params(nlohmann::json::parse(
      R"({"limit":3,"action":"search","query":["deploy steps"],"extra":true})"));
  ASSERT_TRUE(params) << params.error().outermost();
  EXPECT_EQ(canonical_memory_params(*params),
            R"({"action":"search","query":["deploy steps"],"id":null,"content":null,"title":null,"tags":null,)"
            R"("scope":null,"supersedes":null,"limit":3})");
  // Two spellings of one call must give the same 64-character key; a field that is left out or
  // moved would otherwise make equal calls look different.
  auto reordered = deserialize_memory_params(nlohmann::json::parse(R"({"query":["deploy steps"],"limit":3,"action":"search"})"));
  EXPECT_EQ(serialize_memory_params(*params), serialize_memory_params(*reordered));
  EXPECT_EQ(serialize_memory_params(*params).size(), 64u);
  // Unknown names for an action or a scope fail the reading instead of falling back to a default.
  EXPECT_FALSE(deserialize_memory_params(nlohmann::json::parse(R"({"action":"erase"})")));
  EXPECT_FALSE(deserialize_memory_params(nlohmann::json::parse(R"({"action":"store","scope":"team"})")));
}

}  // namespace
}  // namespace wendro::memory
