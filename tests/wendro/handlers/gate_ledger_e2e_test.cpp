// The completion gate's evidence ledger filled by scripted tool.after events
// on the real binary, over `serve --stdio`; the session record carries it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Sends batches of tool calls to the server and checks what the evidence ledger keeps of them:
// merged repeats, running numbers and shortened texts. `ledger_after` sends one event after a
// fresh handshake and then reads the record from disk. Batches under the same session name build
// on each other, while a new name starts with an empty ledger.
const std::string kLedgerHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

// The `result_hash` is the same for every call, so it does not tell them apart here. Nor does the
// id: `c1` and `c2` differ in it and still become one entry.
json ledger_call(const std::string& id, const std::string& tool, json arguments, const std::string& result,
                 bool free_form = false) {
  return {{"id", id},          {"tool", tool},     {"server", ""},       {"arguments", std::move(arguments)},
          {"error", false},    {"result", result}, {"result_hash", "h"}, {"size_tokens", 1},
          {"mutation", false}, {"free_form", free_form}};
}

json ledger_after(const Sandbox& sandbox, const std::string& session, json calls) {
  const json params = {{"session_id", session}, {"role", ""},       {"workdir", "/w"},
                       {"project", "p"},        {"messages", json::array()}, {"calls", std::move(calls)}};
  const json line = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tool.after"}, {"params", params}};
  testing::serve_and_answer(sandbox, kLedgerHandshake + line.dump() + "\n", 2);
  const json record = json::parse(testing::read_text(sandbox.data() / "sessions" / (session + ".json")));
  return record["turn"]["evidence"];
}

TEST(GateLedgerE2e, ToolCallsFillTheLedgerInTheSessionRecord) {
  Sandbox sandbox;
  testing::set_config_switch(sandbox, "advise", false);

  // Two identical successful calls: one entry, two repeats.
  json ledger = ledger_after(sandbox, "led", {ledger_call("c1", "Read", {{"file_path", "a.txt"}}, "text"),
                                              ledger_call("c2", "Read", {{"file_path", "a.txt"}}, "text")});
  ASSERT_EQ(ledger["entries"].size(), 1u) << ledger.dump();
  EXPECT_EQ(ledger["entries"][0]["repeats"], 2);
  // Numbering starts at 0. The two calls take 0 and 1, the merged entry keeps the later number,
  // and the next free one is 2.
  EXPECT_EQ(ledger["entries"][0]["last_sequence"], 1);
  EXPECT_EQ(ledger["next_sequence"], 2);

  // A shell command keeps its output tail; a 6,001-character argument text
  // its head and tail; a 600,000-character output 512,000 characters of ground.
  const std::string content(6001 - std::string(R"({"content":"","file_path":"b.txt"})").size(), 'w');
  // The arguments without their content come to 34 characters, so 5,967 letters bring the text to
  // 6,001. That is one over what is kept whole, hence the single elided character checked below.
  ledger = ledger_after(sandbox, "led",
                        {ledger_call("c3", "Bash", {{"command", "touch g.txt"}}, "", true),
                         ledger_call("c4", "Write", {{"file_path", "b.txt"}, {"content", content}}, "written"),
                         ledger_call("c5", "Read", {{"file_path", "big.txt"}}, std::string(600'000, 'o'))});
  const json& commands = ledger["recent_commands"];
  ASSERT_FALSE(commands.empty()) << ledger.dump().substr(0, 2000);
  // The last value is the call's running number, which goes on from the first batch: `c3`, `c4`
  // and `c5` take 2, 3 and 4.
  EXPECT_EQ(commands.back(), json::array({"touch g.txt", "", 2}));
  // Index 2 is the `Write` call, after the merged `Read` and the shell command.
  const json& readback = ledger["entries"][2]["readback_args"];
  EXPECT_EQ(readback["complete"], false);
  const std::string text = readback["text"];
  EXPECT_NE(text.find("\n\xe2\x80\xa6(1 characters elided from the middle)\xe2\x80\xa6\n"), std::string::npos);
  // `rfind` with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind(R"({"content":"www)", 0), 0u);
  EXPECT_TRUE(text.ends_with(R"(www","file_path":"b.txt"})"));
  EXPECT_EQ(ledger["mutated_paths"], json::array({"b.txt"}));
  EXPECT_EQ(ledger["ground_chars"], 512'000);
  ASSERT_EQ(ledger["grounds"].size(), 1u);
  EXPECT_EQ(ledger["grounds"][0][0], 4);
  EXPECT_EQ(ledger["grounds"][0][1].get<std::string>().size(), 512'000u);

  // 129 distinct calls keep the last 128.
  json calls = json::array();
  for (int i = 0; i < 129; ++i)
    calls.push_back(ledger_call("d" + std::to_string(i), "Read", {{"file_path", "f" + std::to_string(i)}}, "x"));
  // A new session name keeps the entries above out of the count, so 129 calls leave 128 entries
  // and exactly 1 dropped.
  ledger = ledger_after(sandbox, "many", calls);
  EXPECT_EQ(ledger["entries"].size(), 128u);
  EXPECT_EQ(ledger["dropped"], 1);
}

}  // namespace
}  // namespace wendro
