// The dispatcher on the real binary, driven over `serve --stdio`. Each run
// serves the lines given and saves its sessions when its input ends; the
// next run on the same data folder picks the records up again, so the events
// of one test reach a session one run after the other, in order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>


#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

const std::string kDispatchHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

json dispatch_params(const std::string& session, json own = json::object()) {
  json p = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  p.update(own);
  return p;
}

// Serves one event after the handshake; gives the event's answer line.
json dispatch_serve_one(const Sandbox& sandbox, const std::string& method, const json& params) {
  const json line = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", method}, {"params", params}};
  auto run = sandbox.run({"serve", "--stdio"}, kDispatchHandshake + line.dump() + "\n");
  EXPECT_EQ(run.status, 0) << run.err;
  if (auto text = testing::rpc_response_line(run.out, 2)) return json::parse(*text);
  ADD_FAILURE() << "no answer to " << method << " in " << run.out;
  return json();
}

json dispatch_saved_record(const Sandbox& sandbox, const std::string& id) {
  return json::parse(testing::read_text(sandbox.data() / "sessions" / (id + ".json")));
}

json dispatch_message_line(const std::string& role, const std::string& content, std::uint64_t ts) {
  return {{"role", role}, {"content", content}, {"timestamp", ts}};
}

// A session.history request changes the record through the facts step only;
// its answer never reaches the agent, so the request is answered with null.
TEST(DispatchE2e, SessionHistoryTakesInTheFactsAndAnswersNothing) {
  Sandbox sandbox;
  dispatch_serve_one(sandbox, "status", dispatch_params("h", {{"model", "m1"}}));
  const json answer = dispatch_serve_one(sandbox, "session.history", dispatch_params("h", {{"model", "m2"}, {"extra", 1}}));
  EXPECT_EQ(answer["result"], json()) << answer;
  EXPECT_EQ(dispatch_saved_record(sandbox, "h")["agent_model"], "m2");
}

// A judge event changes no session fact: the model, folder, project, remote,
// messages and tools stay as the earlier event left them.
TEST(DispatchE2e, AJudgeEventChangesNoSessionFact) {
  Sandbox sandbox;
  const json tool = {{"name", "run"}, {"server", "host"}, {"description", "d"}, {"parameters", json::object()}};
  dispatch_serve_one(sandbox, "status",
            dispatch_params("j", {{"model", "m1"}, {"git_remote", "https://h.example/o/r"}, {"tools", {tool}},
                                  {"messages", {dispatch_message_line("user", "build it", 1)}}}));
  const json before = dispatch_saved_record(sandbox, "j");
  const json answer =
      dispatch_serve_one(sandbox, "judge",
                dispatch_params("j", {{"model", "m2"}, {"workdir", "/elsewhere"}, {"project", "other"},
                                      {"role", "reviewer"}, {"tools", json::array()}, {"purpose", "check"},
                                      {"subject", "s"}, {"messages", {dispatch_message_line("user", "more", 2)}}}));
  EXPECT_EQ(answer["result"], json::object()) << answer;
  const json after = dispatch_saved_record(sandbox, "j");
  for (const char* key : {"agent_model", "workdir", "project", "git_remote", "messages", "tools", "info"})
    EXPECT_EQ(after[key], before[key]) << key;
  EXPECT_EQ(after["agent_model"], "m1");
  EXPECT_EQ(after["workdir"], "/w");
}

// Two sessions declare tools of the same name differently: each keeps its
// own declaration, also across a restart and events that bring no tools.
TEST(DispatchE2e, TwoSessionsKeepTheirOwnToolDeclarations) {
  Sandbox sandbox;
  const json shell = {{"name", "run"}, {"server", "a"}, {"description", ""},
                      {"parameters", {{"properties", {{"command", {{"type", "string"}}}}}}}, {"read_only", false}};
  const json reader = {{"name", "run"}, {"server", "b"}, {"description", ""}, {"parameters", json::object()},
                       {"read_only", true}};
  dispatch_serve_one(sandbox, "status", dispatch_params("ta", {{"tools", {shell}}}));
  dispatch_serve_one(sandbox, "status", dispatch_params("tb", {{"tools", {reader}}}));
  dispatch_serve_one(sandbox, "status", dispatch_params("ta"));
  dispatch_serve_one(sandbox, "status", dispatch_params("tb"));
  EXPECT_EQ(dispatch_saved_record(sandbox, "ta")["tools"], json::array({shell}));
  EXPECT_EQ(dispatch_saved_record(sandbox, "tb")["tools"], json::array({reader}));
}

}  // namespace
}  // namespace wendro
