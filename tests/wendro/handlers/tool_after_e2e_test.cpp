// tool.after on the real binary, over `serve --stdio`: the call history, the
// loop advisory and its back-off, the loop stop, the user's answers to an
// AskUserQuestion call and a child agent's calls. Each event is served by a
// run of its own; the session's record carries the state to the next run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

const std::string kAfterHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

json after_params(const std::string& session, json own = json::object()) {
  json p = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  p.update(own);
  return p;
}

struct AfterServed {
  json answer;
  std::string err;
};

AfterServed after_serve(const Sandbox& sandbox, const std::string& method, const json& params) {
  const json line = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", method}, {"params", params}};
  const auto served = testing::serve_and_answer(sandbox, kAfterHandshake + line.dump() + "\n", 2);
  return {json::parse(served.result), served.err};
}

json after_record(const Sandbox& sandbox, const std::string& id) {
  return json::parse(testing::read_text(sandbox.data() / "sessions" / (id + ".json")));
}

// A call outcome as the plugin sends it, with every member it must carry.
json after_outcome(const std::string& id, const std::string& tool, json arguments, const std::string& result) {
  return {{"id", id},          {"tool", tool},       {"server", ""},        {"arguments", std::move(arguments)},
          {"error", false},    {"result", result},   {"result_hash", "h"},  {"size_tokens", 1},
          {"mutation", false}};
}

json after_read_call(const std::string& id) {
  return after_outcome(id, "Read", {{"file_path", "/w/notes.txt"}}, "same text");
}

std::string after_context_text(const json& answer) {
  if (!answer.contains("context") || answer["context"].empty()) return {};
  return answer["context"][0].value("text", "");
}

// Identical read-only rounds: the third and fourth carry the loop advisory,
// the fifth is held back, the sixth carries it again.
TEST(ToolAfterE2e, IdenticalRoundsAreSteeredWithBackOff) {
  Sandbox sandbox;
  testing::set_config_switch(sandbox, "advise", false);
  std::vector<std::size_t> carried;
  for (int round = 1; round <= 6; ++round) {
    const auto served = after_serve(sandbox, "tool.after", after_params("loop", {{"calls", {after_read_call("c")}}}));
    const std::string text = after_context_text(served.answer);
    carried.push_back(text.size());
    if (!text.empty()) EXPECT_EQ(text.rfind("<pay-attention>\nAdvisory: identical calls", 0), 0u) << text;
  }
  EXPECT_EQ(carried, (std::vector<std::size_t>{0, 0, 608, 608, 0, 608}));
  const json record = after_record(sandbox, "loop");
  EXPECT_EQ(record["guard_calls"]["calls"].size(), 6u) << record["guard_calls"];
  EXPECT_EQ(record["turn"]["steer_last_signal"], "Loop");
}

TEST(ToolAfterE2e, AReportedLoopStopFailsTheTurn) {
  Sandbox sandbox;
  testing::set_config_switch(sandbox, "advise", false);
  for (int round = 1; round <= 3; ++round)
    after_serve(sandbox, "tool.after", after_params("stop", {{"calls", {after_read_call("c")}}}));
  const auto served =
      after_serve(sandbox, "tool.after", after_params("stop", {{"calls", {after_read_call("c")}}, {"stopping", "loop"}}));
  EXPECT_EQ(after_context_text(served.answer), "") << served.answer;  // the note is dropped with the stop
  EXPECT_NE(served.err.find("Supervisor loop stop: 4 identical tool rounds (limit 0)"), std::string::npos) << served.err;
  const json turn = after_record(sandbox, "stop")["turn"];
  EXPECT_EQ(turn["gate_iterations"], 3);
  EXPECT_EQ(turn["nudge_iterations"], 2);
  EXPECT_EQ(turn["gate_failed"], true);
  EXPECT_EQ(turn["learning_outcome"], "failed");
}

TEST(ToolAfterE2e, AnswersToAQuestionAreQueuedAsAPrompt) {
  Sandbox sandbox;
  const json answers = {{"answers", {{"b", " yes "}, {"a", {{"x", 1}}}, {"c", ""}}}};
  const json call = after_outcome("q", "AskUserQuestion", json::object(), answers.dump());
  after_serve(sandbox, "tool.after", after_params("ask", {{"calls", {call}}}));
  const json queued = after_record(sandbox, "ask")["resolutions"];
  ASSERT_EQ(queued.size(), 1u) << queued;
  EXPECT_EQ(queued[0]["text"], "User answered AskUserQuestion:\n- a: {\"x\":1}\n- b: yes");
}

// A child's tool.after is answered with the empty answer and its calls join
// the owning session's call history; denied calls never do.
TEST(ToolAfterE2e, AChildsCallsAreRecordedForItsOwner) {
  Sandbox sandbox;
  after_serve(sandbox, "status", after_params("owner"));
  json denied = after_read_call("d");
  denied["denied"] = true;
  json child_call = after_read_call("k");
  child_call["server"] = "files";
  const auto served =
      after_serve(sandbox, "tool.after", after_params("owner", {{"child_id", "helper-1"}, {"calls", {child_call, denied}}}));
  EXPECT_EQ(served.answer, json::object());
  const json history = after_record(sandbox, "owner")["guard_calls"];
  ASSERT_EQ(history["calls"].size(), 1u) << history;
  EXPECT_EQ(history["servers"], json::array({"files"}));
}

}  // namespace
}  // namespace wendro
