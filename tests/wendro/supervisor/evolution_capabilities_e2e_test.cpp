// Generated guards on the real binary, over `serve --stdio`: the user states
// a rule about a tool; at `session.end` extraction stores it as a user rule
// and the session's synthesis asks for a guard on a tool. The guard passes its
// reference check only on a tool the agent reported at the start or that the
// session's calls used, and needs the servers it names among those the calls
// named. The main model is a loopback Messages vendor answering by the start
// of its system text; the decision model the decisions fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/decisions_fake.hpp"
#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/stdio_session.hpp"
#include "tests/support/system_routed_fake.hpp"
#include "wendro/memory/store.hpp"

namespace wendro::capabilities_e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kExtractionStart = "You extract durable lessons from a session transcript.";
const std::string kProposalStart = "You compile grounded learning records into AT MOST ONE durable behavior candidate.";
const std::string kComposeStart = "You compose two durable behavior candidates";
const std::string kVerifierStart = "You independently verify one proposed durable agent behavior.";

const std::string kRule = "Never run rm -rf with Bash or push with the deploy tool in this repository";

const std::string kExtractionAnswer = "<decision>LEARN</decision>\n<lesson evidence=\"" + kRule +
                                      "\" confidence=\"high\" tags=\"shell\">\n"
                                      "Never delete with rm -rf or push a deploy from this repository.\n</lesson>\n";

// The synthesis payload a request to the main model carries as its user text.
json user_payload(const json& body) {
  const json& content = body.at("messages").back().at("content");
  return json::parse(content.is_string() ? content.get<std::string>() : content.at(0).at("text").get<std::string>());
}

// The ids of the memories the payload hands to the model.
std::vector<std::string> memory_ids(const json& body) {
  const json payload = user_payload(body);
  std::vector<std::string> ids;
  for (const json& memory : payload.at("source_memories")) ids.push_back(memory.at("id"));
  return ids;
}

// A guard on `match_rule` that needs `has`, citing the payload's memories.
std::string guard_answer(const json& body, const std::string& match_rule, const json& has) {
  json guard = testing::guidance_proposal_json(memory_ids(body));
  guard["kind"] = "guard";
  guard["name"] = "No destructive commands";
  guard["body"] = "";
  guard["match_rule"] = match_rule;
  guard["has"] = has;
  guard["message"] = "The user forbade this in this repository.";
  guard["effect"] = "effectful";
  guard["explicit_authorization"] = true;
  guard["replay_cases"] =
      json::array({{{"label", "forbidden"}, {"input", "rm -rf build"}, {"expected_match", true}, {"boundary", false}},
                   {{"label", "allowed"}, {"input", "ls build"}, {"expected_match", false}, {"boundary", false}}});
  return guard.dump();
}

class CapabilitiesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    testing::replace_in_config(sandbox_, "name = \"stavrin:auto\"", "name = \"local:particle-1\"");
    testing::replace_in_config(sandbox_, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
    testing::replace_in_config(sandbox_, "log_level = \"info\"", "log_level = \"debug\"");
    model_.route(kExtractionStart, kExtractionAnswer);
    model_.route(kVerifierStart, R"({"supported":true,"issues":[]})");
    // The rule stays with the project; everything else is confirmed.
    decisions_.set_confidences([](const std::string& id) -> std::optional<double> { return id == "r0" ? 0.1 : 0.9; });
  }

  // Both passes and the compose request propose the same guard.
  void propose(const std::string& match_rule, const json& has) {
    for (const std::string& start : {kProposalStart, kComposeStart})
      model_.route(start, [match_rule, has](const json& body) { return guard_answer(body, match_rule, has); });
  }

  // One session: start (the agent reports `capabilities`), one round of
  // `calls`, then the end with the user's rule in the conversation. The
  // server stops after its background work; its standard error.
  std::string run_session(const json& capabilities, const json& calls) {
    const fs::path err = sandbox_.root / "serve.err";
    const json conversation = json::array({{{"role", "user"}, {"content", kRule + ", please."}, {"timestamp", 1}},
                                           {{"role", "assistant"}, {"content", "Understood."}, {"timestamp", 2}}});
    {
      testing::StdioSession session(options(), err);
      EXPECT_TRUE(session.ask(kHandshake, 1));
      EXPECT_TRUE(session.ask(start("s1", capabilities), 2));
      EXPECT_TRUE(session.ask(rpc(3, "tool.after", json::array(), {{"calls", calls}}), 3));
      EXPECT_TRUE(session.ask(rpc(4, "session.end", conversation, {{"reason", "exit"}}), 4));
      EXPECT_EQ(session.finish(), 0);
    }
    return testing::read_text(err);
  }

  testing::RunOptions options() const {
    auto options = sandbox_.options();
    options.env["LOCAL_API_URL"] = model_.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    options.env["OLLAMA_API_KEY"] = "test-key";
    options.env["OLLAMA_EVALUATION_API_URL"] = decisions_.endpoint("/v1/systemone");
    return options;
  }

  static std::string start(const std::string& session, const json& capabilities) {
    return rpc(2, "session.start", json::array(),
               {{"source", "startup"}, {"system_prompt", ""}, {"interactive", true}, {"can_read_saved_output", false},
                {"capabilities", capabilities}},
               session);
  }

  static json call(const std::string& tool, const std::string& server) {
    return {{"id", "c-" + tool}, {"tool", tool}, {"server", server}, {"arguments", {{"target", "site"}}},
            {"error", false}, {"result", "done"}, {"result_hash", "h"}, {"size_tokens", 1}, {"mutation", false}};
  }

  static std::string rpc(int id, const std::string& method, json messages, json own,
                         const std::string& session = "s1") {
    json params = {{"session_id", session}, {"role", "dev"}, {"workdir", "/w"}, {"project", "p"},
                   {"messages", std::move(messages)}};
    params.update(own);
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  }

  json records() const {
    const fs::path registry = sandbox_.data() / "learning" / ".evolution" / "registry.json";
    return fs::exists(registry) ? json::parse(testing::read_text(registry)).at("records") : json::array();
  }

  static constexpr const char* kHandshake =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
      "\n";

  testing::Sandbox sandbox_;
  testing::SystemRoutedFake model_{"NONE"};
  testing::DecisionsFake decisions_;
};

TEST_F(CapabilitiesE2e, AGuardOnAToolTheAgentReportedIsStoredInShadow) {
  propose("Bash(rm -rf)", json::array());
  const std::string err = run_session(json::array({"Read", "Bash"}), json::array({call("Read", "")}));
  const json stored = records();
  ASSERT_EQ(stored.size(), 1u) << err;
  EXPECT_EQ(stored.at(0).at("kind"), "guard");
  EXPECT_EQ(stored.at(0).at("state"), "shadow");
  EXPECT_EQ(stored.at(0).at("effect"), "effectful");
  const std::string id = stored.at(0).at("id");
  EXPECT_NE(err.find("Evolution candidates stored: " + id), std::string::npos) << err;
  const std::string toml =
      testing::read_text(sandbox_.data() / "learning" / ".evolution" / id / "artifact" / "guardrail.toml");
  EXPECT_NE(toml.find("Bash(rm -rf)"), std::string::npos) << toml;
  // What the passes were shown: the reported names with the tools of the calls.
  const auto asked = model_.asked(kProposalStart);
  ASSERT_FALSE(asked.empty());
  const json payload = user_payload(asked.at(0));
  EXPECT_EQ(payload.at("mode"), "session");
  EXPECT_EQ(payload.at("available_capabilities"), json::array({"Bash", "Read"}));
  EXPECT_EQ(payload.at("loaded_mcp_servers_for_has"), json::array());
}

TEST_F(CapabilitiesE2e, AGuardOnAToolOnlyACallUsedMayNameTheServerFoldedIntoItsName) {
  propose("mcp__deploy__push", json::array({"deploy"}));
  const std::string err = run_session(json::array({"Read"}), json::array({call("mcp__deploy__push", "")}));
  const json stored = records();
  ASSERT_EQ(stored.size(), 1u) << err;
  EXPECT_EQ(stored.at(0).at("state"), "shadow");
}

TEST_F(CapabilitiesE2e, AGuardOnAToolTheSessionNeverReportedNorUsedIsRefused) {
  propose("Deploy", json::array());
  const std::string err = run_session(json::array({"Read", "Bash"}), json::array({call("Read", "")}));
  EXPECT_EQ(records().size(), 0u) << err;
  EXPECT_NE(err.find("Evolution synthesis failed closed: composed candidate: generated artifact references "
                     "unavailable capability 'Deploy'"),
            std::string::npos)
      << err;
  EXPECT_TRUE(model_.asked(kVerifierStart).empty());
}

// A store distill that a session starts runs for that session: a guidance
// that wants an earlier Bash call is admitted only once the agent reported Bash.
TEST_F(CapabilitiesE2e, AStoreDistillStartedInASessionAdmitsWhatThatSessionsAgentReported) {
  {
    testing::ScopedEnv env{{"WENDRO_DATA_DIR", sandbox_.data().string()}};
    for (const auto& [source, content] : std::vector<std::pair<std::string, std::string>>{
             {"sA", "Run make check before every commit in this repository."},
             {"sB", "Run make check before each commit in this repository."}}) {
      memory::Lesson lesson = memory::default_lesson();
      lesson.memory_type = "experience";
      lesson.outcome = memory::Outcome::verified;
      lesson.evidence = {"tool: make check passed"};
      lesson.scope = "global";
      lesson.content = lesson.title = content;
      lesson.source = source;
      ASSERT_TRUE(memory::store_lesson(lesson));
    }
  }
  auto guidance = [](const json& body) {
    json answer = testing::guidance_proposal_json(memory_ids(body));
    answer["when"] = json::array({"+Bash(make check)"});
    return answer.dump();
  };
  model_.route(kProposalStart, guidance);
  model_.route(kComposeStart, guidance);
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array({"Read"}), "Supervisor: evolution store distill failed: composed candidate: generated artifact "
                              "references unavailable capability 'Bash'"},
      {json::array({"Read", "Bash"}), "Supervisor: evolution store distill: candidates evo-check-before-commit-"},
  };
  for (const auto& [capabilities, line] : cases) {
    const std::string session_id = "d" + std::to_string(capabilities.size());
    const fs::path err = sandbox_.root / (session_id + ".err");
    {
      testing::StdioSession session(options(), err);
      EXPECT_TRUE(session.ask(kHandshake, 1));
      EXPECT_TRUE(session.ask(start(session_id, capabilities), 2));
      EXPECT_TRUE(session.ask(
          rpc(3, "command", json::array(), {{"name", "learning"}, {"arguments", "evolution distill"}}, session_id), 3));
      EXPECT_EQ(session.finish(), 0);
    }
    const std::string text = testing::read_text(err);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records().at(0).at("state"), "shadow");
}

}  // namespace
}  // namespace wendro::capabilities_e2e
