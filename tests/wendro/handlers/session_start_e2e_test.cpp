// Session start, status and the in-session commands on the real binary:
// the project kind from git, the system prompt, and the command errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <sstream>

#include "tests/support/harness.hpp"
#include "wendro/handlers/project_kind.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;
namespace fs = std::filesystem;

std::string rpc(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

std::string handshake() {
  return rpc(1, "initialize",
             {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", json::object()}});
}

json event(const std::string& session, const fs::path& workdir, json own = json::object()) {
  json p = {{"session_id", session},
            {"role", ""},
            {"workdir", workdir.string()},
            {"project", ""},
            {"messages", json::array()}};
  p.update(own);
  return p;
}

json start(const std::string& session, const fs::path& workdir, const std::string& source, const std::string& prompt) {
  return event(
      session, workdir,
      {{"source", source}, {"system_prompt", prompt}, {"interactive", true}, {"can_read_saved_output", false}});
}

// The replies by id.
std::map<int, json> replies(const std::string& out) {
  std::map<int, json> by_id;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    json reply = json::parse(line, nullptr, false);
    if (reply.is_object() && reply.contains("id") && reply["id"].is_number()) by_id[reply["id"].get<int>()] = reply;
  }
  return by_id;
}

json saved_record(const Sandbox& sandbox, const std::string& session) {
  return json::parse(testing::read_text(sandbox.data() / "sessions" / (session + ".json")));
}

json status_rows(const std::string& project) {
  return json::array({{{"label", "Wendro version"}, {"value", "0.11.0"}},
                      {{"label", "Client"}, {"value", "p 1"}},
                      {{"label", "Sessions in memory"}, {"value", "1"}},
                      {{"label", "Project"}, {"value", project}}});
}

TEST(SessionStartE2e, StatusShowsThePersonalOrTeamProject) {
  Sandbox sandbox;
  const fs::path outside = sandbox.root / "plain";
  fs::create_directories(outside);
  auto run =
      sandbox.run({"serve", "--stdio"}, handshake() + rpc(2, "session.start", start("s", outside, "startup", "")) +
                                            rpc(3, "status", event("s", outside)));
  ASSERT_EQ(run.status, 0) << run.err;
  auto by_id = replies(run.out);
  EXPECT_EQ(by_id[3]["result"], json({{"rows", status_rows("personal")}})) << run.out;

  Sandbox team;
  const fs::path repo = team.root / "repo";
  testing::make_git_repository(repo, {"a@x", "b@x", "c@x", "a@x"});
  run = team.run({"serve", "--stdio"}, handshake() + rpc(2, "session.start", start("t", repo, "startup", "")) +
                                           rpc(3, "status", event("t", repo)));
  ASSERT_EQ(run.status, 0) << run.err;
  by_id = replies(run.out);
  EXPECT_EQ(by_id[3]["result"], json({{"rows", status_rows("team (3 committers in 90 days)")}})) << run.out;
  EXPECT_EQ(saved_record(team, "t")["project_kind"], json({{"Team", {{"committers", 3}}}}));
}

TEST(SessionStartE2e, AGitThatHangsCountsAsPersonalAfterItsTimeLimit) {
  Sandbox sandbox;
  const fs::path bin = sandbox.root / "fakebin";
  // It would hang well past the time limit of the check, however slow the build.
  const auto hang = testing::scaled(std::chrono::seconds(10));
  testing::write_text(bin / "git", "#!/bin/sh\nsleep " + std::to_string(hang.count()) + "\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const fs::path repo = sandbox.root / "repo";
  fs::create_directories(repo);
  testing::RunOptions options = sandbox.options();
  options.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  options.stdin_data =
      handshake() + rpc(2, "session.start", start("h", repo, "startup", "")) + rpc(3, "status", event("h", repo));
  const auto began = std::chrono::steady_clock::now();
  auto run = testing::run_wendro({"serve", "--stdio"}, options);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LT(took, handlers::kGitTimeLimit + testing::scaled(std::chrono::seconds(3)));
  EXPECT_EQ(replies(run.out)[3]["result"], json({{"rows", status_rows("personal")}})) << run.out;
}

TEST(SessionStartE2e, CommandsByExactNameOnly) {
  Sandbox sandbox;
  const fs::path dir = sandbox.root / "w";
  fs::create_directories(dir);
  auto run = sandbox.run({"serve", "--stdio"},
                         handshake() + rpc(2, "session.start", start("c", dir, "startup", "")) +
                             rpc(3, "command", event("c", dir, {{"name", "Board"}, {"arguments", ""}})) +
                             rpc(4, "command", event("c", dir, {{"name", "board"}, {"arguments", "x"}})));
  ASSERT_EQ(run.status, 0) << run.err;
  auto by_id = replies(run.out);
  EXPECT_EQ(by_id[3]["error"]["message"], "unknown command Board") << run.out;
  EXPECT_EQ(by_id[4]["result"]["output"]["data"], json({{"subcommand", "missing"}, {"project", "w"}, {"board", "x"}}))
      << run.out;
}

TEST(SessionStartE2e, TheSystemPromptBecomesTheFirstMessageOnce) {
  Sandbox sandbox;
  const fs::path dir = sandbox.root / "w";
  fs::create_directories(dir);
  json with_history = start("s", dir, "startup", "S");
  with_history["messages"] = json::array({{{"role", "user"}, {"content", "hello"}, {"timestamp", 1}}});
  auto run = sandbox.run({"serve", "--stdio"}, handshake() + rpc(2, "session.start", with_history) +
                                                   rpc(3, "session.start", start("s", dir, "compact", "T")) +
                                                   rpc(4, "session.start", start("e", dir, "startup", "")));
  ASSERT_EQ(run.status, 0) << run.err;
  for (int id : {2, 3, 4}) EXPECT_TRUE(replies(run.out)[id].contains("result")) << run.out;
  const json messages = saved_record(sandbox, "s")["messages"];
  ASSERT_GE(messages.size(), 1u) << messages;
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"], "S");
  int system_messages = 0;
  for (const json& m : messages) system_messages += m["role"] == "system";
  EXPECT_EQ(system_messages, 1) << messages;
  const json empty_start = saved_record(sandbox, "e");
  for (const json& m : empty_start["messages"]) EXPECT_NE(m["role"], "system");
}

}  // namespace
}  // namespace wendro
