// The tool-output condenser on the real binary, over `serve --stdio`, with
// the decision model behind a loopback decisions service: what a large
// output becomes when every chunk is judged worthless, and the cases that
// leave an output as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::DecisionsFake;
using testing::Sandbox;

std::string condense_line(int id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
}

json condense_event(json own) {
  json p = {{"session_id", "big"}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  p.update(own);
  return p;
}

// 2,000 lines "row N value N", line 1234 reading "error: boom".
std::string condense_rows() {
  std::string text;
  for (int n = 1; n <= 2000; ++n) {
    text += n == 1234 ? std::string("error: boom") : "row " + std::to_string(n) + " value " + std::to_string(n);
    text += '\n';
  }
  return text;
}

json condense_call(const std::string& output, bool error) {
  return {{"id", "c1"},         {"tool", "Bash"},   {"server", ""},      {"arguments", {{"command", "dump rows"}}},
          {"error", error},     {"result", output}, {"result_hash", "h"}, {"size_tokens", 1},
          {"mutation", false},  {"replaceable", true}};
}

class CondenseE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    edit("log_level = \"info\"", "log_level = \"debug\"");
    edit("model = \"stavrin:auto\"\n# Ask this model", "model = \"ollama:judge\"\n# Ask this model");
    fake_.set_confidences([](const std::string&) { return 0.0; });
  }

  void edit(const std::string& from, const std::string& to) { testing::replace_in_config(sandbox_, from, to); }

  struct Served {
    json answer;
    std::string err;
  };

  // initialize, session.start (the client keeps original outputs), then one
  // tool.after with `call`; the tool.after answer.
  Served serve(const json& call, bool accepts_replace = true, std::string endpoint = {}) {
    return serve_tool_after({{"calls", json::array({call})}}, accepts_replace, std::move(endpoint));
  }

  // The same with the tool.after event's own members given whole.
  Served serve_tool_after(const json& own, bool accepts_replace = true, std::string endpoint = {}) {
    json events = json::object();
    if (accepts_replace) events["tool.after"] = json::array({"replace", "context"});
    std::string input = condense_line(1, "initialize", {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", events}});
    input += condense_line(2, "session.start",
                           condense_event({{"source", "startup"}, {"system_prompt", ""}, {"interactive", false},
                                           {"can_read_saved_output", true}}));
    input += condense_line(3, "tool.after", condense_event(own));
    auto options = sandbox_.options();
    options.env["OLLAMA_EVALUATION_API_URL"] = endpoint.empty() ? fake_.endpoint("/v1/systemone") : endpoint;
    options.stdin_data = input;
    const auto run = testing::run_wendro({"serve", "--stdio"}, options);
    Served served{json(), run.err};
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const json reply = json::parse(line, nullptr, false);
      if (reply.is_object() && reply.value("id", 0) == 3 && reply.contains("result")) served.answer = reply["result"];
    }
    return served;
  }

  Sandbox sandbox_;
  DecisionsFake fake_;
};

TEST_F(CondenseE2e, ALargeOutputKeepsItsErrorLinesAndLastLine) {
  const Served served = serve(condense_call(condense_rows(), false));
  ASSERT_TRUE(served.answer.contains("replace")) << served.answer << served.err;
  const json& replace = served.answer["replace"];
  ASSERT_EQ(replace.size(), 1u) << replace;
  EXPECT_EQ(replace[0]["call_id"], "c1");
  EXPECT_EQ(replace[0]["keep_original"], true);
  const std::string expected_head =
      "[... 1231 lines omitted: lines 1-1231 of the full output file]\n"
      "row 1232 value 1232\nrow 1233 value 1233\nerror: boom\nrow 1235 value 1235\nrow 1236 value 1236\n"
      "[... 763 lines omitted: lines 1237-1999 of the full output file]\n"
      "row 2000 value 2000\n\n"
      "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\n"
      "\xf0\x9f\x93\x8e CONDENSED by supervisor: kept 6 of 2000 original lines relevant to the current task";
  const std::string text = replace[0]["text"];
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head) << text;
  EXPECT_NE(text.find("\n  {original_path}\n"), std::string::npos) << text;
  EXPECT_NE(served.err.find("condensing 1 tool result(s) at adaptive threshold 5K: Bash "), std::string::npos)
      << served.err;
  // Every request asks the three questions of each of its chunks.
  ASSERT_GT(fake_.request_count(), 0u);
  const json first = fake_.requests().front().json;
  EXPECT_TRUE(first.dump().find("k0.failure") != std::string::npos) << first.dump().substr(0, 400);
}

// A background job's output is judged against the round's own intent, like
// the outputs of the round's calls.
TEST_F(CondenseE2e, ABackgroundOutputIsJudgedWithTheRoundsIntent) {
  const json background = json::array({{{"call_id", "b1"}, {"label", "build"}, {"output", condense_rows()}}});
  const Served served = serve_tool_after(
      {{"calls", json::array()}, {"background", background}, {"intent", "find the row that failed"}});
  ASSERT_TRUE(served.answer.contains("replace")) << served.answer << served.err;
  EXPECT_EQ(served.answer["replace"][0]["call_id"], "b1");
  ASSERT_GT(fake_.request_count(), 0u);
  for (const auto& request : fake_.requests())
    EXPECT_NE(request.json.dump().find("\"intent\":\"find the row that failed\""), std::string::npos)
        << request.json.dump().substr(0, 400);
}

// A group the decision model refuses as too large is asked again in halves;
// the output is condensed all the same.
TEST_F(CondenseE2e, ARefusedGroupIsAskedInHalves) {
  fake_.push({.status = 400, .body = R"({"error":{"message":"max_tokens_exceeded: 70000"}})"});
  const Served served = serve(condense_call(condense_rows(), false));
  EXPECT_NE(served.err.find("\tevaluate condense split 32 items after: "), std::string::npos) << served.err;
  ASSERT_TRUE(served.answer.contains("replace")) << served.answer;
  EXPECT_EQ(served.answer["replace"][0]["text"].get<std::string>().rfind("[... 1231 lines omitted: lines 1-1231", 0), 0u);
}

// Outputs left as they were: a failed call of which nothing was selected,
// an unreachable decision model (announced, then nothing), the threshold 0
// (neither), and a plugin that does not take replacements.
TEST_F(CondenseE2e, OutputsLeftAsTheyWere) {
  std::string plain;
  for (int n = 1; n <= 2000; ++n) plain += "row " + std::to_string(n) + " value " + std::to_string(n) + "\n";
  const Served failed = serve(condense_call(plain, true));
  EXPECT_FALSE(failed.answer.contains("replace")) << failed.answer;

  const Served unreachable = serve(condense_call(condense_rows(), false), true, "http://127.0.0.1:1/v1/systemone");
  EXPECT_FALSE(unreachable.answer.contains("replace")) << unreachable.answer;
  EXPECT_NE(unreachable.err.find("condensing 1 tool result(s)"), std::string::npos) << unreachable.err;

  const Served refused = serve(condense_call(condense_rows(), false), false);
  EXPECT_FALSE(refused.answer.contains("replace")) << refused.answer;
  EXPECT_EQ(refused.err.find("condensing"), std::string::npos) << refused.err;

  edit("tokens_threshold = 5000", "tokens_threshold = 0");
  const std::size_t asked = fake_.request_count();
  const Served off = serve(condense_call(condense_rows(), false));
  EXPECT_FALSE(off.answer.contains("replace")) << off.answer;
  EXPECT_EQ(off.err.find("condensing"), std::string::npos) << off.err;
  EXPECT_EQ(fake_.request_count(), asked);
}

}  // namespace
}  // namespace wendro
