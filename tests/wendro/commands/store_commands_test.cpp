// The commands over the stores, in a private data folder: /board pages and
// shows, /learning evolution moves and local decisions, and the text that
// saving model choices writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "wendro/board/operations.hpp"
#include "wendro/commands/board.hpp"
#include "wendro/commands/configure.hpp"
#include "wendro/commands/evolution.hpp"
#include "wendro/commands/protocol.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace wendro::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Calls the command functions directly, without a process, against a data folder that lives in a
// temporary directory and is named through the environment. The fixture sets that up for every
// test built on it, and a second fixture adds a registry with its artifacts and a short way to run
// evolution commands. Answers come back as JSON or as a result that holds either an outcome or an
// error, and several tests read the stores again to see what a command left behind. The last test
// needs no folder, as it maps one text to another.
class DataFolder : public ::testing::Test {
 protected:
  testing::TempDir root_;
  // Built from `root_`, so it must stay declared after it: members are initialised in the order of
  // declaration. They are destroyed in reverse, so the folder outlives the variables that point
  // into it.
  testing::ScopedEnv env_{{"WENDRO_DATA_DIR", (root_ / "data").string()}, {"HOME", (root_ / "home").string()}};
  // The last part, `proj`, is the project name under which the board entries are posted and found.
  fs::path work_ = root_ / "work" / "proj";
};

TEST_F(DataFolder, BoardPagesOfFiftyAndShowChecks) {
  std::vector<board::NewBoardEntry> entries;
  // 51 entries are one more than a page holds, so the second page has exactly one. Each body has
  // 300 characters, which is more than a preview shows.
  for (int i = 1; i <= 51; ++i)
    entries.push_back({board::EntryKind::task, "task " + std::to_string(i), std::string(300, 'w')});
  ASSERT_TRUE(board::post_board_entries("proj", "notes", board::now_time(), entries, {"developer", "agent"}));

  const json first = board_slash_command(work_.string(), {"notes"});
  EXPECT_EQ(first["subcommand"], "entries");
  EXPECT_EQ(first["total_pages"], 2);
  EXPECT_EQ(first["entries"].size(), 50u);
  const json row = first["entries"][0];
  // Pins the number of fields in a row, so a field added or dropped has to be a deliberate change
  // here too.
  EXPECT_EQ(row.size(), 10u);
  EXPECT_EQ(row["taken_by"], nullptr);
  // The preview keeps 200 of the 300 characters and marks the cut with an ellipsis.
  EXPECT_EQ(row["preview"], std::string(200, 'w') + "…");

  // A page number may carry a plus sign; `-1` is refused further down as wrong usage.
  const json second = board_slash_command(work_.string(), {"notes", "page", "+2"});
  ASSERT_EQ(second["entries"].size(), 1u);
  EXPECT_EQ(second["entries"][0]["id"], 51);
  // A well-formed page past the end is not a usage error: the message tells how many pages there
  // are.
  EXPECT_EQ(board_slash_command(work_.string(), {"notes", "page", "4"})["message"],
            "page 4 not found: `notes` has 2 page(s)");

  // An id given twice is shown once, and with the full content instead of the preview.
  const json shown = board_slash_command(work_.string(), {"notes", "3", "3"});
  ASSERT_EQ(shown["entries"].size(), 1u);
  EXPECT_EQ(shown["entries"][0]["content"], std::string(300, 'w'));
  // All six ids exist, so it is their number that is refused.
  const json many = board_slash_command(work_.string(), {"notes", "1", "2", "3", "4", "5", "6"});
  EXPECT_EQ(many["subcommand"], "error");
  // One bad word spoils the whole command: `7` is a valid id, but `x` beside it is not. `Page`
  // fails because words are matched by case.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"notes", "7", "x"}, {"notes", "page"}, {"notes", "Page", "2"}, {"notes", "page", "-1"}})
    EXPECT_EQ(board_slash_command(work_.string(), words)["message"], "usage: /board [<board> [page <n> | <id>...]]");
  const json listed = board_slash_command(work_.string(), {});
  ASSERT_EQ(listed["boards"].size(), 1u);
  // Counts the tasks of the whole board, not only the 50 of the first page.
  EXPECT_EQ(listed["boards"][0]["open_tasks"], 51);
}

TEST_F(DataFolder, ProtocolLoadChecksTheWholeFileFirst) {
  const memory::MemoryContext context{"developer", "proj", work_, "s-1"};
  // Both notes begin with these 40 characters and differ only after them, which is too late to
  // tell them apart.
  const std::string same_start(40, 'a');
  // Each file breaks one rule. The line number 3 in the first counts the blank line. In the third,
  // eleven notes of 190 characters need 2090 of the 2000 free; each is under the limit of 200 and
  // starts with its own letter, `a` to `k`, so neither of the other rules stops it first. The list
  // numbers are not counted.
  const std::pair<std::string, std::string> cases[] = {
      {"- fine\n\n" + std::string(201, 'x') + "\n", "nothing was loaded: line 3 has 201 characters and a note holds at most 200"},
      {same_start + " one\n* " + same_start + " two\n",
       "nothing was loaded: lines 1 and 2 start with the same words, and notes loaded together are told apart by "
       "their first words"},
      {std::string(11, '\n') + [] {
         std::string many;
         for (int i = 0; i < 11; ++i) many += std::to_string(i) + ". " + std::string(190, 'a' + i) + "\n";
         return many;
       }(),
       "nothing was loaded: the file needs 2090 characters and 2000 of 2000 are free"},
  };
  for (const auto& [text, message] : cases) {
    testing::write_text(work_ / "notes.txt", text);
    // The extra spaces around the subcommand and the file name must not matter.
    EXPECT_EQ(protocol_slash_command(context, " load  notes.txt ")["message"], message);
  }
  EXPECT_EQ(protocol_slash_command(context, "")["notes"], json::array());
  EXPECT_EQ(protocol_slash_command({"developer", "proj", work_, " "}, "show")["message"],
            "This session has no id Wendro can keep a protocol under.");

  // Everything after `load` is the file name, so it may contain a space. Two identical lines are
  // no clash of first words: the second counts as already stored.
  testing::write_text(work_ / "my notes.txt", "- keep it\n- keep it\n");
  EXPECT_EQ(protocol_slash_command(context, "load my notes.txt"),
            json({{"subcommand", "load"}, {"loaded", 1}, {"already_stored", 1}}));
  const json shown = protocol_slash_command(context, "show");
  ASSERT_EQ(shown["notes"].size(), 1u);
  const std::string id = shown["notes"][0]["id"];
  // Ids are handled one by one, in order. The first removal succeeds, and the second finds the
  // note gone and reports that for itself without failing the command.
  EXPECT_EQ(protocol_slash_command(context, "remove " + id + " " + id)["results"],
            json::array({{{"id", id}, {"removed", true}},
                         {{"id", id}, {"removed", false}, {"error", "no session note has the id `" + id + "`"}}}));
  // Clearing an empty protocol is no error and reports 0.
  EXPECT_EQ(protocol_slash_command(context, "clear"), json({{"subcommand", "clear"}, {"removed", 0}}));
}

class Evolution : public DataFolder {
 protected:
  fs::path folder() const { return root_ / "data" / "learning" / ".evolution"; }
  // Writes the registry and, for each record, the artifact file its `artifact_path` names, so a
  // record must have both `id` and `artifact_path`. The text depends on the id alone, which lets a
  // test write it back exactly.
  void lay_out(std::vector<json> records) {
    testing::write_text(folder() / "registry.json",
                        json{{"schema_version", 3}, {"records", json(records)}}.dump());
    for (const json& r : records)
      testing::write_text(folder() / r["id"].get<std::string>() / "artifact" / r["artifact_path"].get<std::string>(),
                          "text of " + r["id"].get<std::string>() + "\n");
  }
  // The role has a part after the colon, and the listing below reports only `developer` as its
  // domain.
  Result<LearningOutcome> run(std::vector<std::string> words) {
    return learning_evolution_command("s", config_, "developer:frontend", "proj", words);
  }
  config::LoadedConfig config_;
};

TEST_F(Evolution, MovesCheckTheStateAndResetTheirCounters) {
  json shadow = testing::evolution_record_json("g1", "guidance", "shadow");
  // The counters start above zero so that their reset can be seen.
  shadow["control_calls"] = 4;
  shadow["shadow_matches"] = 2;
  lay_out({shadow, testing::evolution_record_json("g2", "guidance", "candidate")});

  auto approved = run({"approve", "g1"});
  ASSERT_TRUE(approved) << approved.error().to_string();
  EXPECT_TRUE(approved->reapply_behaviours);
  EXPECT_EQ(approved->data["record"]["state"], "trial");
  // A move the state does not allow comes back as an error. Malformed words, at the end of this
  // test, come back as a successful result whose data says `error`.
  auto refused = run({"approve", "g2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "only a shadow candidate can be approved");
  auto rolled = run({"rollback", "g1"});
  ASSERT_TRUE(rolled) << rolled.error().to_string();

  auto found = evolution::find_evolution_record("g1");
  // Two checks in one: the lookup itself worked, and it found a record.
  ASSERT_TRUE(found && *found);
  const evolution::EvolutionRecord& record = **found;
  EXPECT_EQ(record.state, evolution::ArtifactState::shadow);
  // Going back to shadow resets the counters but leaves the authorization set.
  EXPECT_TRUE(record.explicit_authorization);
  EXPECT_EQ(record.control_calls, 0u);
  EXPECT_EQ(record.shadow_matches, 0u);
  ASSERT_EQ(record.history.size(), 2u);
  EXPECT_EQ(record.history[0].event, "approved");
  EXPECT_EQ(record.history[1].event, "rollback");
  // The record is in shadow again, so there is nothing left to roll back.
  EXPECT_FALSE(run({"rollback", "g1"}));
  EXPECT_EQ(run({"show", "nope"}).error().to_string(), "evolution record 'nope' not found");

  auto listed = run({"list", "extra"});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->data["domain"], "developer");
  EXPECT_EQ(listed->data["total"], 2);
  for (const std::vector<std::string>& words : {std::vector<std::string>{"List"}, {"approve"}, {"show", " "}})
    EXPECT_EQ(run(words)->data["subcommand"], "error");
}

TEST_F(Evolution, AnEffectfulRuleActsOnlyWhileItsApprovedTextsStand) {
  json pipe = testing::evolution_record_json("p1", "pipe", "shadow");
  pipe["effect"] = "effectful";
  pipe["artifact_path"] = "pipe.toml";
  lay_out({pipe});
  ASSERT_TRUE(run({"approve", "p1"}));
  auto record = evolution::find_evolution_record("p1");
  ASSERT_TRUE(record && *record);
  EXPECT_TRUE(evolution::locally_approved(**record));

  // A changed artifact voids the approval.
  testing::write_text(folder() / "p1" / "artifact" / "pipe.toml", "changed\n");
  // The record in memory is the same as before, so the different answer comes from the artifact on
  // disk.
  EXPECT_FALSE(evolution::locally_approved(**record));
  testing::write_text(folder() / "p1" / "artifact" / "pipe.toml", "text of p1\n");
  // The approval holds again once the old text is back: it is tied to the content, not to the time
  // of writing.
  EXPECT_TRUE(evolution::locally_approved(**record));

  // A reject is a veto.
  ASSERT_TRUE(run({"reject", "p1"}));
  // Read again, so that the check sees the record as the reject left it.
  record = evolution::find_evolution_record("p1");
  EXPECT_FALSE(evolution::locally_approved(**record));
}

TEST(ModelChoices, OnlyTheTwoValuesChange) {
  const fs::path path = "/c/config.toml";
  // The uneven spacing, the comments and the single quotes must all survive, which a parse
  // followed by a fresh write of the file would not ensure.
  const std::string before =
      "# top\n[model]\nname   =  \"stavrin:auto\"   # the main one\nx = 1\n\n[decision]\nmodel = 'stavrin:auto'\n";
  // The new name holds a quote and a backslash, which must be escaped in the file. The second
  // choice equals the current value once trimmed, so its line keeps its single quotes.
  auto text = model_choices_text(path, before, "openai:a\"b\\c", " stavrin:auto ");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text,
            "# top\n[model]\nname   =  \"openai:a\\\"b\\\\c\"   # the main one\nx = 1\n\n[decision]\nmodel = "
            "'stavrin:auto'\n");
  auto inline_table = model_choices_text(path, "model = { name = \"a:b\" }\ndecision = { model = \"c:d\" }\n", "x:y", "c:d");
  ASSERT_TRUE(inline_table) << inline_table.error().to_string();
  EXPECT_EQ(*inline_table, "model = { name = \"x:y\" }\ndecision = { model = \"c:d\" }\n");

  // A value of the wrong type and a missing key, tried next, give the same message.
  EXPECT_EQ(model_choices_text(path, "[model]\nname = \"a:b\"\n[decision]\nmodel = 5\n", "x:y", "z:w").error().to_string(),
            "decision.model: string required");
  EXPECT_EQ(model_choices_text(path, "[model]\nname = \"a:b\"\n", "x:y", "z:w").error().to_string(),
            "decision.model: string required");
  EXPECT_EQ(model_choices_text(path, "[model\n", "x:y", "z:w").error().outermost(), "Failed to parse /c/config.toml");
}

}  // namespace
}  // namespace wendro::commands
