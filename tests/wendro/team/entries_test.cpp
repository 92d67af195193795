// Team folders and lesson file names, and the readers of the sync answer.
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/team/entries.hpp"
#include "wendro/team/wire.hpp"

namespace wendro::team {
namespace {

namespace fs = std::filesystem;

// Names that come from the configuration or the server become path parts, so each must map to a
// single folder or file name below the teams folder.
TEST(TeamEntries, FoldersStayInsideTheTeamsFolder) {
  testing::TempDir root;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root.path() / "data").string()}};
  const fs::path teams = root.path() / "data" / "learning" / ".teams";
  // A slash becomes `~`, which keeps the parts of a name visible, and other unsuitable characters
  // become `_`. The replacement is per character: `é` is two bytes but gives one `_`.
  EXPECT_EQ(team_folder_name("acme/blue"), "acme~blue");
  EXPECT_EQ(team_folder_name("acme blue"), "acme_blue");
  EXPECT_EQ(team_folder_name("caf\xC3\xA9"), "caf_");
  // Lessons for the whole team live in the folder `_`, beside the project folders.
  EXPECT_EQ(*team_wide_lessons_dir("T"), teams / "T" / "_");
  // The part of a role from the colon on is cut, so variants of a role share one folder. The case
  // of the project is kept here, so callers must pass it already normalised.
  EXPECT_EQ(*team_role_lessons_dir({"T", "git.example/Acme/api"}, "reviewer:strict"),
            teams / "T" / "git.example~Acme~api" / "reviewer");
  for (const char* name : {"", ".", ".."}) EXPECT_FALSE(team_lessons_dir(name)) << name;
  // `:x` is refused because nothing is left before the colon.
  for (const char* role : {"", ":x", "..", "a\\b"}) EXPECT_FALSE(team_role_lessons_dir({"T", "h/p"}, role)) << role;
  // A project named `_` would land in the folder of the team-wide lessons.
  EXPECT_FALSE(team_role_lessons_dir({"T", "_"}, "dev"));

  EXPECT_EQ(*team_lesson_file_name("L-20_x"), "L-20_x.md");
  // Ids are refused instead of rewritten, unlike folder names, so two different ids cannot end up
  // as one file. Even a dot inside the id is too much.
  for (const char* id : {"../x", "a.b", "a b", "", "caf\xC3\xA9"}) EXPECT_FALSE(team_lesson_file_name(id)) << id;
  EXPECT_EQ(team_lesson_file_name("../x").error().to_string(),
            "the team server sent a lesson id that is not a file name: \"../x\"");

  // Two entries share a name, and the first one listed wins.
  const std::vector<config::TeamLink> links{{"a", "u1", "k", {}, {}}, {"a", "u2", "k", {}, {}}};
  EXPECT_EQ(find_team_link(links, "a")->url, "u1");
  EXPECT_EQ(find_team_link(links, "A").error().to_string(), "no [[teams]] entry is named `A`");
}

// The sync reader takes structs as objects or as arrays in field order, and the checks cover both
// forms.
TEST(TeamWire, SyncAnswerReaders) {
  // One valid record is reused throughout, so a refusal comes from what is put around it.
  const std::string rule_record = R"({"schema_version":1,"id":"g","name":"g","description":"d","kind":"guidance",)"
                                  R"("scope":{},"state":"shadow","effect":"advisory","explicit_authorization":false,)"
                                  R"("source_memory_ids":[],"evidence":[],"artifact_version":1,"superseded_ids":[],)"
                                  R"("generator_model":"g","verifier_model":"v","artifact_path":"A.md",)"
                                  R"("shadow_matches":0,"trial_uses":0,"successes":0,"failures":0,"false_triggers":0,)"
                                  R"("created":"c","updated":"u","history":[]})";
  // Mixes both forms in one answer. The scope may be a plain name or an object with the name as
  // its key and null as its value, and the unknown members `x` and `flag` are skipped.
  auto ok = read_sync_answer(R"({"x":1,"lessons":[{"id":"7","scope":{"team":null},"lesson":{"content":"c","kind":1}},)"
                             R"(["8","team_project",{"content":"d"}]],"rules":[{"record":)" +
                             rule_record + R"(,"native":"","flag":[{}]},[)" + rule_record +
                             R"(,"n",["s.sh","echo"]]]})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_EQ(ok->lessons.size(), 2u);
  EXPECT_EQ(ok->lessons[0].scope, TeamLessonScope::team);
  // The second lesson carries only its content, so this is the default importance.
  EXPECT_EQ(memory::lesson_of(ok->lessons[1].lesson).importance, 0.5);
  ASSERT_EQ(ok->rules.size(), 2u);
  // In an object the script may be left out; in an array its place must be filled, as the length 2
  // case below shows.
  EXPECT_FALSE(ok->rules[0].script);
  EXPECT_EQ(ok->rules[0].record.schema_version, 1u);
  EXPECT_EQ(ok->rules[1].script->file_name, "s.sh");
  EXPECT_TRUE(read_sync_answer("[[],[]]"));

  // Columns point at the character where the reader gave up: in the first case without a scope,
  // column 47 is the brace that closes the lesson entry. A repeated member is reported before a
  // missing one, even when both values are null. In the last body 127 brackets inside the object
  // make 128 levels, so the depth limit holds for skipped members too.
  const std::pair<std::string, std::string> refused[] = {
      {R"({})", "missing field `lessons` at line 1 column 2"},
      {R"([[]])", "invalid length 1, expected struct Sync with 2 elements at line 1 column 4"},
      {R"([[],[],[]])", "trailing characters"},
      {R"({"lessons":[{"id":"7","lesson":{"content":"c"}}],"rules":[]})", "missing field `scope` at line 1 column 47"},
      {R"({"lessons":[{"id":"7","scope":"Team","lesson":{"content":"c"}}],"rules":[]})",
       "unknown variant `Team`, expected one of `local`, `global`, `team_project`, `team` at line 1 column 36"},
      {R"({"lessons":[{"id":"7","scope":"team","lesson":{"title":"c"}}],"rules":[]})",
       "missing field `content` at line 1 column 59"},
      {R"({"lessons":[],"rules":[{"native":"a","native":"b"}]})", "duplicate field `native`"},
      {R"({"lessons":[],"rules":[{"script":null,"script":null}]})", "duplicate field `script`"},
      {R"({"lessons":[],"rules":[{"Record":{}}]})", "missing field `record`"},
      {R"({"lessons":[],"rules":[[)" + rule_record + R"(,"n"]]})",
       "invalid length 2, expected struct SyncedRule with 3 elements"},
      {R"({"lessons":[],"rules":[[)" + rule_record + R"(,"n",{}]]})", "missing field `file_name`"},
      {R"({"lessons":[],"rules":[[)" + rule_record + R"(,null,null]]})", "invalid type: null, expected a string"},
      {R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& [body, text] : refused) {
    auto read = read_sync_answer(body);
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().to_string().substr(0, text.size()), text) << body;
  }
}

}  // namespace
}  // namespace wendro::team

#include "wendro/supervisor/learning/evolution/grading.hpp"

namespace wendro::team {
namespace {

// A team may learn only about its own behaviours, so the report must drop local ones and those of
// other teams from each of its lists.
TEST(TeamVerdictReport, NamesOnlyTheSessionTeamsBehaviours) {
  auto record = [](std::string id, std::optional<std::string> origin) {
    evolution::EvolutionRecord r;
    r.id = std::move(id);
    r.origin = std::move(origin);
    return r;
  };
  // `mine` has no origin and so belongs to this install; `o1` comes from another team.
  const std::vector<evolution::EvolutionRecord> records{record("mine", std::nullopt), record("t1", "T"),
                                                        record("o1", "Other"), record("t2", "T")};
  // JSON has no NaN, so this outcome must be written as null.
  const evolution::TurnGrade grade{std::numeric_limits<double>::quiet_NaN(), {{"t1", true}, {"o1", false}}};
  const VerdictReport report =
      evolution::build_verdict_report("s", "T", records, {"mine", "t1", "o1"}, {"t2", "o1"}, false, 4, grade);
  // From the used ids only `t1` remains, from the shadowed ones only `t2`, and the grade loses
  // `o1`. The session `s` goes out as a hash, not as given.
  EXPECT_EQ(*codec::to_json_text(report),
            R"({"session":"043a718774c572bd","passed":false,"api_calls":4,"used":["t1"],"shadowed":["t2"],)"
            R"("grade":{"outcome":null,"applies":{"t1":true}}})");
}

}  // namespace
}  // namespace wendro::team
