// The in-session commands on the real binary over stdio: /protocol load,
// /learning evolution and /board with their usage errors, and the local
// approval of a team rule.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;
namespace fs = std::filesystem;

// Drives the real binary through `serve --stdio` by building a whole session as text up front,
// feeding it in one run and checking the answers afterwards. The helpers stack: each request goes
// through one function that makes a JSON line, and session requests add the fields that every
// event here carries. The handshake takes id 1 and the session start id 2, so commands count from
// 3, and the output is turned into a map from id to answer. Commands run in one process and build
// on each other, so their order in the input is part of each test.
std::string rpc(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

std::string handshake() {
  return rpc(1, "initialize",
             {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", json::object()}});
}

// The defaults go in first and `own` is merged over them, so a key given by the caller replaces
// the default of the same name. `project` is empty here, so a project name in an answer has to
// come from somewhere else, such as the workdir.
json event(const std::string& session, const fs::path& workdir, json own = json::object()) {
  json p = {{"session_id", session},
            {"role", "developer"},
            {"workdir", workdir.string()},
            {"project", ""},
            {"messages", json::array()}};
  p.update(own);
  return p;
}

std::string start(const std::string& session, const fs::path& workdir) {
  return rpc(2, "session.start",
             event(session, workdir,
                   {{"source", "startup"}, {"system_prompt", ""}, {"interactive", true}, {"can_read_saved_output", false}}));
}

std::string command(int id, const std::string& session, const fs::path& workdir, const std::string& name,
                    const std::string& arguments) {
  return rpc(id, "command", event(session, workdir, {{"name", name}, {"arguments", arguments}}));
}

// Indexes the answers by id, so the checks don't depend on the order of the output lines. If two
// answers had the same id, the later one would replace the earlier.
std::map<int, json> replies(const std::string& out) {
  std::map<int, json> by_id;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that is not JSON becomes a discarded value, which is no
    // object and so is skipped below. Messages without a numeric id are skipped the same way.
    json reply = json::parse(line, nullptr, false);
    if (reply.is_object() && reply.contains("id") && reply["id"].is_number()) by_id[reply["id"].get<int>()] = reply;
  }
  return by_id;
}

TEST(SessionCommands, ProtocolLoadStoresOnceAndShowsTheNotes) {
  Sandbox sandbox;
  const fs::path dir = sandbox.root / "w";
  // Two notes come out of this file: the heading and the blank line are no notes, and the markers
  // `- ` and `2. ` are cut from the text.
  testing::write_text(dir / "notes.txt", "# Rules for this session\n\n- Run the tests before every commit.\n"
                                         "2. Keep answers short.\n");
  // Loads the same file twice in one session, then shows the notes, then gives `show` a word it
  // does not take. The second load only means something after the first, so these four must keep
  // their order.
  auto run = sandbox.run({"serve", "--stdio"},
                         handshake() + start("s1", dir) + command(3, "s1", dir, "protocol", "load notes.txt") +
                             command(4, "s1", dir, "protocol", "load notes.txt") +
                             command(5, "s1", dir, "protocol", "") + command(6, "s1", dir, "protocol", "show now"));
  ASSERT_EQ(run.status, 0) << run.err;
  auto by_id = replies(run.out);
  // Indexing the map with an id that got no answer inserts a null value, so a lost answer shows up
  // as a failed comparison with the whole output printed.
  EXPECT_EQ(by_id[3]["result"]["output"]["data"], json({{"subcommand", "load"}, {"loaded", 2}, {"already_stored", 0}}))
      << run.out;
  EXPECT_EQ(by_id[4]["result"]["output"]["data"], json({{"subcommand", "load"}, {"loaded", 0}, {"already_stored", 2}}));
  const json shown = by_id[5]["result"]["output"]["data"];
  ASSERT_EQ(shown["notes"].size(), 2u) << run.out;
  // A set, because the order in which the notes are shown is not part of what is tested.
  std::set<std::string> contents;
  for (const auto& note : shown["notes"]) {
    EXPECT_EQ(note["author"], "user");
    contents.insert(note["content"].get<std::string>());
  }
  EXPECT_EQ(contents, (std::set<std::string>{"Run the tests before every commit.", "Keep answers short."}));
  // Counts only the stored text: 34 characters for the first note and 19 for the second make 53.
  // Markers and line ends are not in the sum, nor is the repeated load.
  EXPECT_EQ(shown["used"], 53);
  EXPECT_EQ(by_id[6]["result"]["output"]["data"]["message"],
            "usage: /protocol [show | remove <id>... | clear | load <file>]");
}

TEST(SessionCommands, UsageErrorsAreAnsweredNotFailed) {
  Sandbox sandbox;
  const fs::path dir = sandbox.root / "w";
  fs::create_directories(dir);
  // Subcommands are matched by case, so `Approve` is no subcommand. Page 0 is refused because it
  // is no valid page number. An empty `/board` and an unknown board are no usage errors and have
  // answers of their own.
  auto run = sandbox.run({"serve", "--stdio"}, handshake() + start("s2", dir) +
                                                   command(3, "s2", dir, "learning", "evolution Approve x") +
                                                   command(4, "s2", dir, "board", "notes page 0") +
                                                   command(5, "s2", dir, "board", "") +
                                                   command(6, "s2", dir, "board", "ghost 3") +
                                                   command(7, "s2", dir, "learning", "list abc"));
  // Wrong usage is an ordinary result: each request gets its answer and the server still ends with
  // status 0.
  ASSERT_EQ(run.status, 0) << run.err;
  auto by_id = replies(run.out);
  const json evolution = by_id[3]["result"]["output"];
  EXPECT_EQ(evolution["data"]["message"],
            "usage: /learning evolution [list|show <id>|approve <id>|reject <id>|rollback <id>|distill]")
      << run.out;
  // The same failure is told three times over: as data for programs, as a status for the view and
  // as finished text for the person.
  EXPECT_EQ(evolution["view"]["status"], "error");
  EXPECT_EQ(evolution["text"],
            "╭ /learning\n╰ ✗ /learning · usage: /learning evolution [list|show <id>|approve <id>|reject "
            "<id>|rollback <id>|distill]");
  EXPECT_EQ(by_id[4]["result"]["output"]["data"],
            json({{"subcommand", "error"}, {"message", "usage: /board [<board> [page <n> | <id>...]]"}}));
  // The request sent an empty project, so the `w` is the last folder name of the workdir.
  EXPECT_EQ(by_id[5]["result"]["output"]["data"],
            json({{"subcommand", "boards"}, {"project", "w"}, {"boards", json::array()}}));
  // A board that does not exist is answered as `missing`, with its name, and the entry id 3 plays
  // no part in the answer.
  EXPECT_EQ(by_id[6]["result"]["output"]["data"],
            json({{"subcommand", "missing"}, {"project", "w"}, {"board", "ghost"}}));
  EXPECT_EQ(by_id[7]["result"]["output"]["text"],
            "╭ /learning\n╰ ✗ /learning · invalid argument 'abc' — expected a page number or a *pattern*");
}

// After approve and reject the answer carries the session's registration
// rebuilt: the approved guard's unit is registered, the rejected one is gone.
TEST(SessionCommands, ApproveAndRejectAnswerWithTheRegistrationRebuilt) {
  Sandbox sandbox;
  const fs::path dir = sandbox.root / "w";
  fs::create_directories(dir);
  const fs::path evolution = sandbox.data() / "learning" / ".evolution";
  // The guard starts in shadow, so it can be approved. The skill is already active and is there to
  // show that the moves of the guard leave other units registered.
  json guard = testing::evolution_record_json("g1", "guard", "shadow");
  guard["artifact_path"] = "guardrail.toml";
  json skill = testing::evolution_record_json("s1", "skill", "active");
  testing::write_text(evolution / "registry.json",
                      json{{"schema_version", 3}, {"records", json::array({guard, skill})}}.dump());
  // The artifact has no `id` key. The `id = "g1"` looked for in the registered rules below must
  // therefore be added when the registration is built.
  testing::write_text(evolution / "g1" / "artifact" / "guardrail.toml",
                      "[[guard]]\nmatch = \"Bash(command=^rm )\"\nmessage = \"No removal.\"\n");
  testing::write_text(evolution / "s1" / "artifact" / "SKILL.md", "---\nname: s1\ndescription: d\n---\nBody\n");
  auto run = sandbox.run({"serve", "--stdio"}, handshake() + start("s4", dir) +
                                                   command(3, "s4", dir, "learning", "evolution approve g1") +
                                                   command(4, "s4", dir, "learning", "evolution reject g1") +
                                                   command(5, "s4", dir, "learning", "evolution list"));
  ASSERT_EQ(run.status, 0) << run.err;
  auto by_id = replies(run.out);
  // Expected in both answers: a registration lists everything that is in force, not only what the
  // command changed.
  const json skill_dirs = json::array(
      {{{"id", "s1"}, {"path", (evolution / "s1" / "artifact").string()}, {"mode", "apply"}}});
  const json approved = by_id[3]["result"];
  ASSERT_TRUE(approved.contains("register")) << run.out;
  EXPECT_EQ(approved["register"]["skill_dirs"], skill_dirs);
  // Must stop the test here when it fails, since `rules` can be null and reading null as a string
  // would throw.
  ASSERT_TRUE(approved["register"]["rules"].is_string()) << approved;
  const std::string rules = approved["register"]["rules"].get<std::string>();
  EXPECT_NE(rules.find("[[guard]]"), std::string::npos) << rules;
  EXPECT_NE(rules.find("id = \"g1\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("message = \"No removal.\""), std::string::npos) << rules;
  const json rejected = by_id[4]["result"];
  ASSERT_TRUE(rejected.contains("register")) << run.out;
  // Compares the whole object: with the only guard rejected, `rules` is an explicit null rather
  // than an empty string or a missing key.
  EXPECT_EQ(rejected["register"], json({{"rules", nullptr}, {"skill_dirs", skill_dirs}}));
  // A command that changes nothing sends no registration.
  EXPECT_FALSE(by_id[5]["result"].contains("register")) << run.out;
}

// A team rule: approve and reject answer with the team's message and keep
// the person's own decision beside the registry, tied to the artifact's text.
TEST(SessionCommands, TeamRuleApprovalIsKeptLocally) {
  Sandbox sandbox;
  const fs::path dir = sandbox.root / "w";
  fs::create_directories(dir);
  const fs::path evolution = sandbox.data() / "learning" / ".evolution";
  json record = testing::evolution_record_json("t1", "guidance", "active");
  // The origin is what makes this a team rule; the rest is a normal active record.
  record["origin"] = "T";
  testing::write_text(evolution / "registry.json",
                      json{{"schema_version", 3}, {"records", json::array({record})}}.dump());
  testing::write_text(evolution / "t1" / "artifact" / "GUIDANCE.md", "Prefer small commits.\n");
  auto run = sandbox.run({"serve", "--stdio"}, handshake() + start("s3", dir) +
                                                   command(3, "s3", dir, "learning", "evolution approve t1") +
                                                   command(4, "s3", dir, "learning", "evolution rollback t1"));
  ASSERT_EQ(run.status, 0) << run.err;
  auto by_id = replies(run.out);
  const std::string message =
      "Rule t1 belongs to team T: the team's server decides its state. Stop it with `wendro team --team T retire t1`.";
  EXPECT_EQ(by_id[3]["result"]["output"]["data"], json({{"subcommand", "error"}, {"message", message}})) << run.out;
  EXPECT_EQ(by_id[4]["result"]["output"]["data"]["message"], message);
  const json decisions = json::parse(testing::read_text(evolution / "local-decisions.json"));
  // One entry after two commands: the approval was kept, and the rollback, answered with the same
  // message, neither added a decision nor changed the first one.
  ASSERT_EQ(decisions["decisions"].size(), 1u);
  EXPECT_EQ(decisions["decisions"][0]["id"], "t1");
  EXPECT_EQ(decisions["decisions"][0]["decision"], "approved");
  // The team's state is untouched.
  const json registry = json::parse(testing::read_text(evolution / "registry.json"));
  EXPECT_EQ(registry["records"][0]["state"], "active");
}

}  // namespace
}  // namespace wendro
