// The turn end on the real binary: the send-back of a turn that ended while
// the agent still reported work in progress, and the empty answer once the
// user's request is closed. Each run is one server process; the session's
// record carries the turn from one run to the next.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>


#include "tests/support/anthropic_fake.hpp"
#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Both send-back checks compare the whole "continue" value with this text, so the server's note
// has to match it to the last character, the marker comment and the line breaks included.
const std::string kTurnEndNote =
    "<pay-attention>\n<!-- sentrel:pre_gate_unfinished_handback -->\nAdvisory: your last response reported work in "
    "progress without a tool call, and this session has no pending asynchronous work to resume it. If work remains, "
    "take the next concrete action. If the request is already satisfied, report the result with its existing "
    "evidence; if proceeding requires user input, state what is needed. Do not invent extra work to answer this "
    "note; what the user explicitly asked for is still owed when it is absent.\n</pay-attention>";

// Gives one request as a single line of JSON; the newline ends it, since the server reads its
// requests from stdin line by line. The session id is fixed to "te", which is why separate runs
// share a session and turn_end_record can name its file.
std::string turn_end_rpc(int id, const std::string& method, json own) {
  json params = {{"session_id", "te"}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  // Keys in `own` replace the defaults of the same name and add the others, so a caller passes
  // just what its event needs.
  params.update(own);
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

// Takes id 1, so the requests of a test start at 2. It names "continue" as the one effect accepted
// for turn.end; the send-back is given as that effect.
std::string turn_end_handshake() {
  json events = {{"turn.end", {"continue"}}};
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params", {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", events}}}}
             .dump() +
         "\n";
}

// By default this event meets the conditions for a send-back: an unfinished state, a user turn and
// no asynchronous work. The last of these is the parameter, so a test can switch it off alone.
json turn_end_event(bool pending_async = false) {
  return {{"turn", "user"},
          {"answers", {"still on it"}},
          {"requests", 1},
          {"pending_async", pending_async},
          {"status", {{"state", "progressing"}}}};
}

// One server run over the lines; the result of request `id`. The main model
// (which the completion gate asks) is a loopback vendor that answers "ok".
json turn_end_run(const Sandbox& sandbox, const std::string& lines, int id) {
  // Declared before the server is started and destroyed when this function returns, so the vendor
  // listens for the whole run. Its address can differ between runs and goes in through the
  // environment, not the stored config.
  testing::AnthropicFake main;
  const auto config_path = sandbox.data() / "config" / "config.toml";
  // The config is created when it is missing and otherwise left alone, so changes a test made
  // earlier, such as turning the gate off, survive into this run.
  if (!std::filesystem::exists(config_path)) {
    EXPECT_EQ(sandbox.run({"config"}).status, 0);
  }
  std::string config = testing::read_text(config_path);
  // Points the model entry at the loopback vendor. On a later run in the same sandbox the old name
  // is gone, find gives npos and the file is not written again.
  if (const auto at = config.find("name = \"stavrin:auto\""); at != std::string::npos) {
    config.replace(at, std::string("name = \"stavrin:auto\"").size(), "name = \"local:m\"");
    testing::write_text(config_path, config);
  }
  auto options = sandbox.options();
  options.env["LOCAL_API_URL"] = main.url();
  options.env["LOCAL_API_MODE"] = "anthropic";
  // Each run is a new process, so the handshake has to come before the lines every time, even when
  // the session already exists.
  options.stdin_data = turn_end_handshake() + lines;
  auto run = testing::run_wendro({"serve", "--stdio"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  // A response without a "result" comes back as null, which differs from the empty object that an
  // empty answer gives.
  if (auto line = testing::rpc_response_line(run.out, id)) return json::parse(*line).value("result", json());
  ADD_FAILURE() << "no answer to request " << id << " in " << run.out << run.err;
  return json();
}

// Read after the server has exited, so it shows the state that the next run starts from.
json turn_end_record(const Sandbox& sandbox) {
  return json::parse(testing::read_text(sandbox.data() / "sessions" / "te.json"));
}

// Uses ids 2 and 3, so the turn end that follows takes 4.
std::string turn_end_start() {
  return turn_end_rpc(2, "session.start", {{"source", "startup"}}) +
         turn_end_rpc(3, "prompt.submit", {{"prompt", "make the build green"}});
}

TEST(TurnEndE2e, AnUnfinishedTurnIsSentBackTwiceThenGoesToTheGate) {
  Sandbox sandbox;
  json first = turn_end_run(sandbox, turn_end_start() + turn_end_rpc(4, "turn.end", turn_end_event()), 4);
  EXPECT_EQ(first.value("continue", json()), kTurnEndNote);
  EXPECT_EQ(turn_end_record(sandbox)["turn"]["nudge_iterations"], 1);

  // This run sends no session start and no prompt. The count can go from 1 to 2 only if the new
  // process loaded the first run's record.
  json second = turn_end_run(sandbox, turn_end_rpc(5, "turn.end", turn_end_event()), 5);
  EXPECT_EQ(second.value("continue", json()), kTurnEndNote);
  EXPECT_EQ(turn_end_record(sandbox)["turn"]["nudge_iterations"], 2);

  // With two send-backs on record the same event is no longer nudged. The gate asks the fake
  // model, gets "ok" and closes the request; the count stays at 2.
  json third = turn_end_run(sandbox, turn_end_rpc(6, "turn.end", turn_end_event()), 6);
  EXPECT_FALSE(third.contains("continue")) << third;
  const json record = turn_end_record(sandbox);
  EXPECT_EQ(record["turn"]["nudge_iterations"], 2);
  EXPECT_EQ(record["open_user_request"], false);  // the gate let the turn pass
}

TEST(TurnEndE2e, PendingAsynchronousWorkIsNotSentBack) {
  Sandbox sandbox;
  json answer = turn_end_run(sandbox, turn_end_start() + turn_end_rpc(4, "turn.end", turn_end_event(true)), 4);
  EXPECT_FALSE(answer.contains("continue")) << answer;
  const json record = turn_end_record(sandbox);
  EXPECT_EQ(record["turn"]["nudge_iterations"], 0);
  EXPECT_EQ(record["turn"]["gate_deferred"], true);
}

TEST(TurnEndE2e, OnlyTheTurnEndsOwnStatusLineCounts) {
  // An earlier event's "progressing" stays in the record; a turn end that
  // carries no status line of its own is not sent back for it.
  Sandbox sandbox;
  // Without its own status the event differs from the nudged one in the first test by that one
  // key, while the prompt below carries "progressing" into the record.
  json without_status = turn_end_event();
  without_status.erase("status");
  json answer = turn_end_run(sandbox,
                             turn_end_rpc(2, "session.start", {{"source", "startup"}}) +
                                 turn_end_rpc(3, "prompt.submit",
                                              {{"prompt", "make the build green"}, {"status", {{"state", "progressing"}}}}) +
                                 turn_end_rpc(4, "turn.end", without_status),
                             4);
  EXPECT_FALSE(answer.contains("continue")) << answer;
  EXPECT_EQ(turn_end_record(sandbox)["turn"]["nudge_iterations"], 0);
}

TEST(TurnEndE2e, WithoutTheGateAClosedRequestGetsTheEmptyAnswer) {
  Sandbox sandbox;
  // The config has to exist before it can be edited here, because turn_end_run would otherwise
  // create it later with the gate on.
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  const auto config_path = sandbox.data() / "config" / "config.toml";
  std::string config = testing::read_text(config_path);
  // The pattern spans the line break, so it matches the "enabled" key right under the [gate]
  // heading and not one of another section.
  const std::string gate_on = "[gate]\nenabled = true";
  ASSERT_NE(config.find(gate_on), std::string::npos);
  config.replace(config.find(gate_on), gate_on.size(), "[gate]\nenabled = false");
  testing::write_text(config_path, config);

  json first = turn_end_run(sandbox, turn_end_start() + turn_end_rpc(4, "turn.end", turn_end_event()), 4);
  EXPECT_FALSE(first.contains("continue")) << first;  // the nudge needs the gate
  EXPECT_EQ(turn_end_record(sandbox)["open_user_request"], false);
  // The first turn end closed the request and no prompt came after it, so this one has nothing to
  // work on.
  json again = turn_end_run(sandbox, turn_end_rpc(5, "turn.end", turn_end_event()), 5);
  EXPECT_EQ(again, json::object());
}

}  // namespace
}  // namespace wendro
