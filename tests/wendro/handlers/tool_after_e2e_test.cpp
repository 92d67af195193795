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
    if (!text.empty()) {
      EXPECT_EQ(text.rfind("<pay-attention>\nAdvisory: identical calls", 0), 0u) << text;
    }
  }
  EXPECT_EQ(carried, (std::vector<std::size_t>{0, 0, 608, 608, 0, 608}));
  const json record = after_record(sandbox, "loop");
  EXPECT_EQ(record["guard_calls"]["calls"].size(), 6u) << record["guard_calls"];
  EXPECT_EQ(record["turn"]["steer_last_signal"], "Loop");
}

// The advisory texts each round of a run of events carries (empty: none).
std::vector<std::string> after_steer_texts(const Sandbox& sandbox, const std::string& session,
                                           const std::vector<json>& rounds, const json& own = json::object()) {
  std::vector<std::string> texts;
  for (const json& calls : rounds) {
    json p = after_params(session, {{"calls", calls}});
    p.update(own);
    texts.push_back(after_context_text(after_serve(sandbox, "tool.after", p).answer));
  }
  return texts;
}

std::vector<int> after_rounds_with(const std::vector<std::string>& texts, std::string_view prefix) {
  std::vector<int> rounds;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i].rfind(prefix, 0) == 0) rounds.push_back(static_cast<int>(i) + 1);
  return rounds;
}

std::size_t after_scalars(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Ten identical rounds: the loop advisory goes out at steer attempts 0, 1, 3
// and 7 (rounds 3, 4, 6 and 10); an agent that reports itself blocked is
// never steered.
TEST(ToolAfterE2e, TenIdenticalRoundsAreSteeredAtPowersOfTwo) {
  Sandbox sandbox;
  testing::set_config_switch(sandbox, "advise", false);
  const std::vector<json> rounds(10, json::array({after_read_call("c")}));
  const auto texts = after_steer_texts(sandbox, "ten", rounds);
  const std::string_view loop = "<pay-attention>\nAdvisory: identical calls have returned identical results across several rounds.";
  EXPECT_EQ(after_rounds_with(texts, loop), (std::vector<int>{3, 4, 6, 10}));
  EXPECT_EQ(after_rounds_with(texts, "<"), (std::vector<int>{3, 4, 6, 10}));
  EXPECT_EQ(after_scalars(texts[2]), 606u);

  const json blocked = {{"status", {{"state", "blocked"}}}};
  const auto quiet = after_steer_texts(sandbox, "blocked", rounds, blocked);
  EXPECT_EQ(after_rounds_with(quiet, "<"), std::vector<int>{});
}

// One shell call failing five times, each time with another output: only
// the fifth round carries the recovery advisory.
TEST(ToolAfterE2e, AShellCallFailingFiveTimesRaisesRecovery) {
  Sandbox sandbox;
  testing::set_config_switch(sandbox, "advise", false);
  std::vector<json> rounds;
  for (int i = 1; i <= 5; ++i) {
    json call = after_outcome("s", "Bash", {{"command", "ls missing"}}, "ls: cannot access 'missing' (" + std::to_string(i) + ")");
    call["error"] = true;
    rounds.push_back(json::array({call}));
  }
  const auto texts = after_steer_texts(sandbox, "failing", rounds);
  EXPECT_EQ(after_rounds_with(texts, "<"), std::vector<int>{5});
  EXPECT_EQ(texts[4].rfind("<pay-attention>\nAdvisory: several command executions returned errors without a later "
                           "success for those exact calls. ",
                           0),
            0u)
      << texts[4];
}

// Read-only calls alternating between two reads with fixed outputs: the
// seventh round is the first with five rounds without news.
TEST(ToolAfterE2e, AlternatingReadsRaiseNoProgressAtTheSeventhRound) {
  Sandbox sandbox;
  testing::set_config_switch(sandbox, "advise", false);
  const json x = after_outcome("x", "Read", {{"file_path", "/w/x.txt"}}, "text of x");
  const json y = after_outcome("y", "Read", {{"file_path", "/w/y.txt"}}, "text of y");
  std::vector<json> rounds;
  for (int i = 0; i < 8; ++i) rounds.push_back(json::array({i % 2 == 0 ? x : y}));
  const auto texts = after_steer_texts(sandbox, "alternate", rounds);
  const auto steered = after_rounds_with(texts, "<pay-attention>\nAdvisory: recent calls have repeated previously observed results. ");
  ASSERT_FALSE(steered.empty());
  EXPECT_EQ(steered.front(), 7);
  EXPECT_EQ(after_rounds_with(texts, "<").front(), 7);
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
