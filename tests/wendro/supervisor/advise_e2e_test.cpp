// The loop advisor and the advice log on the real binary: the main model
// behind a loopback Messages vendor (`local:` provider), the decision model
// behind a loopback decisions service. The completion gate's ledger is laid
// into the session record by hand, with enough calls recorded since the
// gate last ran for the advisor to be asked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"
#include "wendro/core/sha256.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::AnthropicFake;
using testing::DecisionsFake;
using testing::Sandbox;

std::string advise_line(int id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
}

json advise_read_call() {
  return {{"id", "r"},        {"tool", "Read"},       {"server", ""},        {"arguments", {{"file_path", "/w/notes.txt"}}},
          {"error", false},   {"result", "same text"}, {"result_hash", "h"}, {"size_tokens", 1},
          {"mutation", false}};
}

class AdviseE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    edit("name = \"stavrin:auto\"", "name = \"local:m\"");
    edit("model = \"stavrin:auto\"\n# Ask this model", "model = \"ollama:judge\"\n# Ask this model");
    decisions_.set_confidences([](const std::string&) { return 0.75; });
  }

  void edit(const std::string& from, const std::string& to) { testing::replace_in_config(sandbox_, from, to); }

  // One tool.after of session "adv" (the plugin takes notes); its answer.
  json after(json extra = json::object()) {
    json params = {{"session_id", "adv"}, {"role", ""},   {"workdir", "/w"},
                   {"project", "p"},      {"messages", json::array()}, {"calls", json::array({advise_read_call()})}};
    params.update(extra);
    const json events = {{"tool.after", {"note", "context"}}};
    const std::string input =
        advise_line(1, "initialize", {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", events}}) +
        advise_line(2, "tool.after", params);
    auto options = sandbox_.options();
    options.env["LOCAL_API_URL"] = vendor_.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    options.env["OLLAMA_EVALUATION_API_URL"] = decisions_.endpoint("/v1/systemone");
    options.stdin_data = input;
    const auto run = testing::run_wendro({"serve", "--stdio"}, options);
    err_ += run.err;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const json reply = json::parse(line, nullptr, false);
      if (reply.is_object() && reply.value("id", 0) == 2 && reply.contains("result")) return reply["result"];
    }
    ADD_FAILURE() << run.out << run.err;
    return json();
  }

  static std::string context_text(const json& answer) {
    if (!answer.is_object() || !answer.contains("context") || answer["context"].empty()) return {};
    return answer["context"][0].value("text", "");
  }

  std::vector<json> advice_lines() const {
    std::vector<json> lines;
    std::istringstream in(testing::read_text(sandbox_.data() / "advise.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // The gate's ledger as the gate would have left it: ten calls recorded,
  // the latest one #7.
  void seed_ledger() {
    const auto path = sandbox_.data() / "sessions" / "adv.json";
    json record = json::parse(testing::read_text(path));
    json& evidence = record["turn"]["evidence"];
    evidence["next_sequence"] = 10;
    evidence["entries"] = json::array({{{"last_sequence", 7}, {"tool", "Read"}, {"args", "/w/notes.txt"}}});
    testing::write_text(path, record.dump());
  }

  Sandbox sandbox_;
  AnthropicFake vendor_;
  DecisionsFake decisions_;
  std::string err_;
};

TEST_F(AdviseE2e, AnAdvisedLoopAlarmIsDeliveredAndLogged) {
  const json note = {{"skip", false},
                     {"class", "wrong_target"},
                     {"evidence", "#7"},
                     {"note", "Receipt #7 reads notes.txt while the request names <b>notes.md</b>. Which file holds it?"}};
  for (int i = 0; i < 3; ++i)
    vendor_.push(AnthropicFake::plain(AnthropicFake::message({{{"type", "text"}, {"text", note.dump()}}})));

  EXPECT_EQ(context_text(after()), "");
  seed_ledger();
  EXPECT_EQ(context_text(after()), "");
  const std::string text = context_text(after());
  const std::string hex = sha256::hex_digest("loop|Read|/w/notes.txt").substr(0, 8);
  EXPECT_EQ(text, "<pay-attention>\n<!-- sentrel:advise:" + hex +
                      " -->\nAdvisory (wrong target): Receipt #7 reads notes.txt while the request names "
                      "&lt;b&gt;notes.md&lt;/b&gt;. Which file holds it? Evidence: #7.\nThis is an observation to "
                      "check against the actual outputs, not an instruction; it does not require extra work or a "
                      "blocked handback.\n</pay-attention>")
      << err_;

  ASSERT_EQ(vendor_.requests().size(), 1u);
  const json body = vendor_.body(0);
  EXPECT_EQ(body.at("system").get<std::string>().rfind("You are the advisor beside a coding agent", 0), 0u);

  auto lines = advice_lines();
  ASSERT_EQ(lines.size(), 1u);
  const json& alarm = lines[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : alarm.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"arm", "class", "evidence", "lessons", "ms", "p_useful", "result",
                                            "sequence", "session", "signal", "signature", "ts"}));
  EXPECT_EQ(alarm["arm"], "treated");
  EXPECT_EQ(alarm["class"], "wrong_target");
  EXPECT_EQ(alarm["evidence"], "#7");
  EXPECT_EQ(alarm["result"], "advised");
  EXPECT_EQ(alarm["sequence"], 1);
  EXPECT_EQ(alarm["session"], "adv");
  EXPECT_EQ(alarm["signal"], "loop");
  EXPECT_EQ(alarm["signature"], hex);
  EXPECT_DOUBLE_EQ(alarm["p_useful"].get<double>(), 0.75);
  EXPECT_EQ(alarm["lessons"], json::array());
  const std::string raw = testing::read_text(sandbox_.data() / "advise.jsonl");
  EXPECT_EQ(raw.find(' '), std::string::npos) << raw;  // compact

  // The plugin stops the loop in the next round: the open entry is drained.
  after({{"stopping", "loop"}});
  lines = advice_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["gate"], "loop_stop");
  EXPECT_EQ(lines[1]["advised"], true);
  EXPECT_EQ(lines[1]["changed_calls"], false);
  EXPECT_EQ(lines[1]["signature"], hex);
}

}  // namespace
}  // namespace wendro
