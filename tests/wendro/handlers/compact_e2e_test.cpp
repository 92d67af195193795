// The compaction events on the real binary, over `serve --stdio`: what the
// record holds after a compaction, and the instructions for its summary,
// judged by a loopback decisions service behind the `ollama:` provider.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::DecisionsFake;
using testing::DecisionsReply;
using testing::Sandbox;

// Feeds the binary JSON-RPC requests, one per line, and judges it by its answers, the session
// records it saves and the requests that reach the fake service. The handshake goes first with id
// 1 and says whether the host takes compaction instructions; the events follow from id 2. SetUp
// lets a first run write the configuration and then points a model at the fake, whose address
// `run` passes in the environment. Each test has its own sandbox and fake, so request counts start
// at zero.
std::string compact_rpc_line(int id, const std::string& method, json params) {
  json line = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  return line.dump() + "\n";
}

// The keys in `own` replace the defaults whole: a `messages` given there takes the place of the
// empty array and is not added to it.
json compact_event(const std::string& session, json own = json::object()) {
  json p = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  p.update(own);
  return p;
}

// Without `instructions` the events object stays empty, yet a test may still send compact.before;
// that is how the undeclared case is made.
std::string compact_handshake(bool instructions) {
  json events = json::object();
  if (instructions) events["compact.before"] = json::array({"compaction_instructions"});
  json params = {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", events}};
  return compact_rpc_line(1, "initialize", params);
}

json compact_saved_record(const Sandbox& sandbox, const std::string& session) {
  return json::parse(testing::read_text(sandbox.data() / "sessions" / (session + ".json")));
}

// The answers of the run, by request id.
std::map<int, json> compact_answers(const std::string& out) {
  std::map<int, json> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions gives a discarded value for a line that is not JSON. It is no
    // object, so the check below skips it, as it does a message without an integer id.
    json reply = json::parse(line, nullptr, false);
    if (reply.is_object() && reply.contains("id") && reply["id"].is_number_integer())
      answers[reply["id"].get<int>()] = reply;
  }
  return answers;
}

// A conversation: the user's request, one Bash call and its result.
json compact_conversation(const std::string& result) {
  // `arguments` is a string that holds JSON, not a nested object. The id has to match
  // `tool_call_id` in the tool message, which is what ties the result to this Bash call.
  const json call = {{"id", "call_1"},
                     {"type", "function"},
                     {"function", {{"name", "Bash"}, {"arguments", R"({"command":"ls -la"})"}}}};
  return json::array({
      {{"role", "user"}, {"content", "list the files"}, {"timestamp", 1}},
      {{"role", "assistant"}, {"content", ""}, {"timestamp", 2}, {"tool_calls", json::array({call})}},
      {{"role", "tool"}, {"content", result}, {"timestamp", 3}, {"tool_call_id", "call_1"}},
  });
}

class CompactE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    const auto path = sandbox_.data() / "config" / "config.toml";
    std::string config = testing::read_text(path);
    replace(config, "log_level = \"info\"", "log_level = \"debug\"");
    // The pattern runs into the comment on the next line so that it matches the `model` setting
    // followed by that comment, not just the first one with this value.
    replace(config, "model = \"stavrin:auto\"\n# Ask this model", "model = \"ollama:judge\"\n# Ask this model");
    testing::write_text(path, config);
  }

  // A failed assertion returns from this function only, so SetUp goes on, but gtest then skips the
  // test's body. A changed default configuration thus fails here and names the text that was not
  // found.
  static void replace(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }

  // Each call is a new process, so only the files in the sandbox carry over from one run to the
  // next.
  testing::RunResult run(const std::string& input) {
    auto options = sandbox_.options();
    options.env["OLLAMA_EVALUATION_API_URL"] = fake_.endpoint("/v1/systemone");
    options.stdin_data = input;
    return testing::run_wendro({"serve", "--stdio"}, options);
  }

  // One compact.before of session `id` over a conversation whose tool
  // result is `result`, with `extra` laid over the event.
  testing::RunResult compact_before(const std::string& id, const std::string& result, json extra = json::object(),
                                    bool instructions = true) {
    json params = compact_event(id, {{"messages", compact_conversation(result)}, {"forced", false}});
    // `extra` is laid on last, so it can add a field such as `parent_session_id` or replace one
    // set above.
    params.update(extra);
    return run(compact_handshake(instructions) + compact_rpc_line(2, "compact.before", params));
  }

  // Null stands for three things: no answer with id 2, an error answer, or a result without
  // instructions. Tests that expect null therefore also check the exit status and look for "error"
  // in the output.
  static json instructions_of(const testing::RunResult& run) {
    const auto answers = compact_answers(run.out);
    auto it = answers.find(2);
    if (it == answers.end() || !it->second.contains("result")) return json();
    const json& result = it->second["result"];
    return result.contains("compaction_instructions") ? result["compaction_instructions"] : json();
  }

  Sandbox sandbox_;
  DecisionsFake fake_;
};

TEST_F(CompactE2e, CompactAfterKeepsTheSummaryAndTheGoal) {
  const json messages = json::array({{{"role", "user"}, {"content", "go"}, {"timestamp", 1}}});
  // Two sessions go through one process, the second without a goal, which shows that the first
  // one's goal does not leak into it.
  const std::string input =
      compact_handshake(false) +
      compact_rpc_line(2, "compact.after",
                       compact_event("ca1", {{"messages", messages}, {"carried_summary", "S"}, {"goal", "G"}})) +
      compact_rpc_line(3, "compact.after", compact_event("ca2", {{"messages", messages}, {"carried_summary", "T"}}));
  auto result = run(input);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("\"error\""), std::string::npos) << result.out;

  const json first = compact_saved_record(sandbox_, "ca1");
  EXPECT_EQ(first.at("carried_summary"), "S");
  EXPECT_EQ(first.at("goal"), "G");
  // The goal is also copied into the anchor as its intent.
  EXPECT_EQ(first.at("info").at("anchor").at("intent"), "G");
  EXPECT_EQ(first.at("turn").at("pending_recall"), true);
  // No compact.before came first: nothing was started and the cursor stays.
  EXPECT_EQ(first.at("idle_extracted_messages"), 0);

  const json second = compact_saved_record(sandbox_, "ca2");
  EXPECT_EQ(second.at("carried_summary"), "T");
  EXPECT_TRUE(!second.contains("goal") || second.at("goal").is_null()) << second.dump();
  EXPECT_EQ(second.at("info").at("anchor").value("intent", ""), "");  // an empty intent is not written
  // compact.after alone asks the service nothing.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(CompactE2e, AResultJudgedNoLongerNeededIsListedInTheInstructions) {
  // The answer has to be queued before the run, as the process asks for it while it runs. With 0.2
  // for `u0`, the one result in the conversation is judged no longer needed.
  fake_.push({.body = R"({"model":"judge","answers":{"u0":{"type":"noul","noul":0.2}},)"
                      R"("usage":{"input_tokens":100,"output_tokens":2}})"});
  // 200 digits are just enough for a result to be judged; the next test shows that 199 are not.
  auto result = compact_before("cb1", std::string(200, '7'));
  ASSERT_EQ(result.status, 0) << result.err;
  // The listed line is built from the call's id, the tool's name and its command. The result's own
  // text does not appear.
  EXPECT_EQ(instructions_of(result),
            "Wendro checked the earlier tool results against the current task.\n"
            "These results are no longer needed. Do not copy their output into the summary; at most say in one line "
            "what the call was for:\n"
            "- call_1 (Bash: ls -la)")
      << result.out << result.err;

  ASSERT_EQ(fake_.request_count(), 1u);
  const json sent = fake_.requests()[0].json;
  const std::string body = sent.dump();
  EXPECT_NE(body.find("list the files"), std::string::npos) << body;  // the task
  EXPECT_NE(body.find("(packet call_1)"), std::string::npos) << body;
}

TEST_F(CompactE2e, NoQuestionIsAskedWithoutALargeResultOrForASubagent) {
  struct Case {
    const char* name;
    std::string result;
    json extra;
    bool instructions;
  };
  // Each case breaks one condition. The last two use 300 digits, well above the limit, so the size
  // can't be why nothing is asked.
  const Case cases[] = {
      {"a result of 199 tokens", std::string(199, '7'), json::object(), true},
      {"a subagent's compaction", std::string(300, '7'), {{"parent_session_id", "parent"}}, true},
      {"instructions not declared", std::string(300, '7'), json::object(), false},
  };
  for (const auto& c : cases) {
    auto result = compact_before("cn", c.result, c.extra, c.instructions);
    ASSERT_EQ(result.status, 0) << c.name << result.err;
    EXPECT_TRUE(instructions_of(result).is_null()) << c.name << result.out;
    EXPECT_EQ(result.out.find("\"error\""), std::string::npos) << c.name << result.out;
  }
  // One count covers all three runs, since they share the fake.
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(CompactE2e, NoAnswerGivesNoInstructionsAndNoError) {
  // The service replies but leaves out `u0`. A result without a verdict is not listed, and a
  // failed judgement must not fail the compaction.
  fake_.push({.body = R"({"model":"judge","answers":{},"usage":{"input_tokens":100,"output_tokens":2}})"});
  auto result = compact_before("cq", std::string(250, '7'));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(instructions_of(result).is_null()) << result.out;
  EXPECT_EQ(result.out.find("\"error\""), std::string::npos) << result.out;
  // Exactly one request shows that the question was asked, unlike in the test above, and was not
  // repeated after the empty answer.
  EXPECT_EQ(fake_.request_count(), 1u);
}

}  // namespace
}  // namespace wendro
