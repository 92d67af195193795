// The final-message rule check on the real binary: a user rule with a live
// check of the final message sends a turn back once, with the instruction
// text, when the final message breaks it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "wendro/core/sha256.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Talks to the server over several exchanges, each opening with its own handshake, so what must
// last from one event to the next is kept in files of the shared sandbox. The setup puts the rule
// in two places, a check file named by the rule's hash and the rule list of the session record.
// The tests then submit a prompt, end the turn and look for a `continue` text in the answer.
constexpr const char* kFinalRule = "Keep summaries to three lines";

// Keys in `own` overwrite the defaults of the same name, because `json::update` replaces existing
// values. The trailing newline ends the message, so several results can be joined into one input.
std::string final_rule_rpc(int id, const std::string& method, json own) {
  json params = {{"session_id", "fr"}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  params.update(own);
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

// The handshake takes id 1, so callers number their messages from 2. Only the answer to `id` is
// returned, even when `lines` holds more than one request.
json final_rule_run(const Sandbox& sandbox, const std::string& lines, int id) {
  const json handshake = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "initialize"},
      {"params", {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", {{"turn.end", {"continue"}}}}}}};
  return json::parse(testing::serve_and_answer(sandbox, handshake.dump() + "\n" + lines, id).result);
}

// A session whose record holds the rule, its live check file, the gate off.
void final_rule_setup(const Sandbox& sandbox) {
  testing::set_config_switch(sandbox, "gate", false);

  const json check = {{"rule", kFinalRule},
                      {"state", "live"},
                      {"check", {{"reads", "final_message"}, {"max_lines", 3}, {"message", "Use at most three lines."}}},
                      {"examples", json::array()},
                      {"proof", ""},
                      {"created", "2026-01-01T00:00:00Z"}};
  // The file name is the hash of the exact rule text, so the same constant has to supply this
  // name, the `rule` field and the entry in `session_rules`.
  testing::write_text(sandbox.data() / "learning" / ".rule-checks" / (sha256::hex_digest(kFinalRule) + ".json"),
                      check.dump(2));

  // The answer is dropped. This call comes first because the lines below read and edit `fr.json`,
  // which has to exist by then.
  final_rule_run(sandbox, final_rule_rpc(2, "status", json::object()), 2);
  const auto record_path = sandbox.data() / "sessions" / "fr.json";
  json record = json::parse(testing::read_text(record_path));
  record["info"]["session_rules"] = json::array({kFinalRule});
  testing::write_text(record_path, record.dump());
}

// Spends two ids, `id` on the prompt and `id + 1` on the turn end, and returns the turn end's
// result. A turn begun at 3 therefore leaves 5 as the next free id.
json final_rule_turn(const Sandbox& sandbox, int id, const std::string& final_message) {
  return final_rule_run(sandbox,
                        final_rule_rpc(id, "prompt.submit", {{"prompt", "sum it up"}}) +
                            final_rule_rpc(id + 1, "turn.end",
                                           {{"turn", "user"}, {"answers", {final_message}}, {"requests", 1}}),
                        id + 1);
}

TEST(FinalRuleE2e, AFinalMessageThatBreaksTheRuleIsSentBackOnce) {
  Sandbox sandbox;
  final_rule_setup(sandbox);
  const json broken = final_rule_turn(sandbox, 3, "a\nb\nc\nd");
  EXPECT_EQ(broken.value("continue", ""),
            "<pay-attention>\nYour final message breaks a rule the user gave: \"Keep summaries to three lines\". Use at "
            "most three lines. Write the final message again so it keeps the rule. When the user's latest request "
            "asks for this message as it is, hand it back unchanged. Change no files and run nothing for this.\n"
            "</pay-attention>")
      << broken;
  // No new prompt goes in before this turn end, and the message still has four lines against a
  // limit of three. A missing `continue` thus shows that the rule is sent back once, not that the
  // message passed.
  const json again = final_rule_run(
      sandbox, final_rule_rpc(5, "turn.end", {{"turn", "user"}, {"answers", {"a\nb\nc\nd"}}, {"requests", 1}}), 5);
  EXPECT_FALSE(again.contains("continue")) << again;
}

TEST(FinalRuleE2e, BlankLinesDoNotCount) {
  Sandbox sandbox;
  final_rule_setup(sandbox);
  // The string has five lines, two of them blank, which leaves exactly the three that `max_lines`
  // allows. Counting the blanks would give 5 and send the turn back.
  const json kept = final_rule_turn(sandbox, 3, "a\n\nb\n\nc");
  EXPECT_FALSE(kept.contains("continue")) << kept;
}

}  // namespace
}  // namespace wendro
