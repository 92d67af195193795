// Turn grading on the real binary: an active guidance record shown at the
// first prompt, a turn the completion check verifies by execution (the
// verifier is a loopback Messages vendor), the decision model (a loopback
// decisions service) grading the answer, and the promotion test booking it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/stdio_session.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::AnthropicFake;
using testing::DecisionsFake;
using testing::Sandbox;

// Plays one whole turn against the server and follows a guidance record from being shown to being
// scored. Two loopback servers act as the models, and the config and environment must point at
// them before the server starts. The prompt creates the exposure, the two tool.after events supply
// the evidence, and turn.end sets off the check and the grading. The outcome is then read from
// standard error, the requests the decisions service received, the registry and the session
// record. This constant is the verifier's reply: no shape found, and a pass.
const std::string kGradedShapes =
    "<shape name=\"circular\" found=\"no\">none</shape>\n<shape name=\"context-stripped\" found=\"no\">none</shape>\n"
    "<shape name=\"acceptance-only\" found=\"no\">none</shape>\n"
    "<shape name=\"unenumerated-category\" found=\"no\">none</shape>\n<verdict>PASS</verdict>";

// The system prompt may be a plain string or a list of text blocks, which are joined. Anything
// else gives an empty text, which the route below takes as not being the verifier.
std::string graded_system_text(const json& body) {
  const json system = body.value("system", json());
  if (system.is_string()) return system.get<std::string>();
  std::string out;
  if (system.is_array())
    for (const auto& block : system) out += block.value("text", "");
  return out;
}

// The description is set here because the grading request has to quote it, which the test checks.
json graded_record() {
  json record = testing::evolution_record_json("evo-a", "guidance", "active");
  record["name"] = "make-check";
  record["description"] = "run make check before committing";
  return record;
}

TEST(EvolutionGradingE2e, AVerifiedTurnIsGradedAndBooked) {
  Sandbox sandbox;
  testing::TempDir work;
  testing::make_git_repository(work.path(), {"a@example.com"});
  // This run creates the config file that the replacements below edit.
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"local:m\"");
  testing::replace_in_config(sandbox, "log_level = \"info\"", "log_level = \"debug\"");
  // The table header is part of the searched text, so the decision model is changed and not a
  // model line in another table.
  testing::replace_in_config(sandbox, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
  const auto folder = sandbox.data() / "learning" / ".evolution";
  testing::write_text(folder / "registry.json", json{{"schema_version", 3}, {"records", {graded_record()}}}.dump());
  testing::write_text(folder / "evo-a" / "artifact" / "GUIDANCE.md", "Always run make check before committing.");

  AnthropicFake main;
  // One server answers for both the main model and the verifier, and the opening of the system
  // prompt tells them apart. Every request that isn't the verifier's gets a plain "ok".
  main.route([](const json& body) -> std::optional<AnthropicFake::Reply> {
    const bool verifier = graded_system_text(body).starts_with("You are a strict completion verifier.");
    return AnthropicFake::plain(
        AnthropicFake::message({{{"type", "text"}, {"text", verifier ? kGradedShapes : std::string("ok")}}}));
  });
  DecisionsFake decisions;

  // The workdir is the real repository, so paths in the tool events lie inside the session's
  // folder. Fields in own override the defaults.
  auto rpc = [&](int id, const std::string& method, json own) {
    json params = {{"session_id", "g"}, {"role", ""}, {"workdir", work.path().string()}, {"project", "p"},
                   {"messages", json::array()}};
    params.update(own);
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  };
  const std::string handshake =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
      "\n";
  auto options = sandbox.options();
  options.env["LOCAL_API_URL"] = main.url();
  options.env["LOCAL_API_MODE"] = "anthropic";
  options.env["OLLAMA_EVALUATION_API_URL"] = decisions.endpoint("/v1/systemone");
  options.timeout = std::chrono::seconds(60);
  testing::TempDir logs;
  testing::StdioSession server(options, logs / "err.txt");
  ASSERT_TRUE(server.ask(handshake, 1));
  auto started = server.ask(rpc(2, "session.start", {{"source", "startup"},
                                                      {"system_prompt", ""},
                                                      {"interactive", false},
                                                      {"can_read_saved_output", false}}),
                            2);
  ASSERT_TRUE(started);
  // An error reply also counts as an answer, so the check that one arrived is not enough.
  EXPECT_EQ(started->find("\"error\""), std::string::npos) << *started;
  auto prompt = server.ask(rpc(3, "prompt.submit", {{"prompt", "say hello"}}), 3);
  ASSERT_TRUE(prompt);
  // Without the guidance in this answer there would be no exposure for the turn's end to grade.
  EXPECT_NE(prompt->find("learned-guidance"), std::string::npos) << *prompt;
  // The turn writes a file and then runs the tests: its pass is verified by execution.
  testing::write_text(work / "g.txt", "hello\n");
  const json write = {{"id", "w1"}, {"tool", "Write"}, {"server", ""},
                      {"arguments", {{"file_path", (work / "g.txt").string()}, {"content", "hello\n"}}},
                      {"error", false}, {"result", "written"}, {"result_hash", "h1"}, {"size_tokens", 1},
                      {"mutation", true}};
  // This call has to come after the write: a passing test run counts as evidence for the change
  // only when it follows it.
  const json check = {{"id", "t1"}, {"tool", "Bash"}, {"server", ""}, {"arguments", {{"command", "make test"}}},
                      {"error", false}, {"result", "1 passed"}, {"result_hash", "h2"}, {"size_tokens", 1},
                      {"mutation", false}};
  ASSERT_TRUE(server.ask(rpc(5, "tool.after", {{"calls", {write}}}), 5));
  ASSERT_TRUE(server.ask(rpc(6, "tool.after", {{"calls", {check}}}), 6));
  // Id 4 goes out after 5 and 6; ids only pair answers with requests, and the order of sending is
  // what the session sees. The requests value of 3 comes back below as the call count.
  ASSERT_TRUE(server.ask(rpc(4, "turn.end", {{"turn", "user"},
                                             {"answers", {"Hello."}},
                                             {"requests", 3},
                                             {"pending_async", false},
                                             {"status", {{"state", "done"}}}}),
                         4, std::chrono::seconds(60)));
  testing::RunResult run;
  // The process ends before anything is inspected, so the log, the received requests and the saved
  // files are complete.
  run.status = server.finish();
  run.err = server.err();
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_NE(run.err.find("Supervisor: completion verified"), std::string::npos) << run.err;

  // One grading batch: the outcome score and one yes/no per graded behaviour.
  std::optional<json> grading;
  for (const auto& request : decisions.requests()) {
    const std::string body = request.json.dump();
    // The batch is recognised by the wording of its outcome question, as the service may get other
    // requests too. If several match, the last one is kept.
    if (body.find("How far does `final_answer` fulfil `request`?") != std::string::npos) grading = request.json;
  }
  ASSERT_TRUE(grading) << run.err;
  const std::string asked = grading->dump();
  // The index counts from 0, so behaviors[0] is the one guidance record shown in this turn.
  EXPECT_NE(asked.find("`behaviors[0]`: Does this behavior's description address"), std::string::npos) << asked;
  EXPECT_NE(asked.find("run make check before committing"), std::string::npos);
  EXPECT_NE(asked.find("Hello."), std::string::npos);

  const json registry = json::parse(testing::read_text(folder / "registry.json"));
  const json& r = registry.at("records").at(0);
  EXPECT_EQ(r.at("measure"), "graded") << r.dump();
  EXPECT_EQ(r.at("successes"), 1);
  // The test gives the decisions service no answers of its own, so the full score comes from the
  // fake's defaults. The log entry shows it with two decimals, as 1.00.
  EXPECT_EQ(r.at("treatment_score"), 1.0);
  EXPECT_EQ(r.at("treatment_calls"), 3);
  EXPECT_FALSE(r.at("last_used").is_null());
  EXPECT_EQ(r.at("history").back().at("event"), "success");
  EXPECT_EQ(r.at("history").back().at("detail"), "score 1.00, 3 API calls");
  // The exposure was taken by the grading.
  const json record = json::parse(testing::read_text(sandbox.data() / "sessions" / "g.json"));
  // Pending is emptied so that a later turn can't grade the same exposure again, while reached
  // keeps the id as a lasting record.
  EXPECT_EQ(record.at("rule_exposure").at("treatment").at("pending"), json::array()) << record.dump();
  EXPECT_EQ(record.at("rule_exposure").at("treatment").at("reached"), json::array({"evo-a"}));
}

}  // namespace
}  // namespace wendro
