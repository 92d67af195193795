// Behaviour synthesis on the real binary, over `serve --stdio`: a session
// end runs retention and then the evolution cycle, whose round over the
// store finds two global verified experiences from two sessions, worded
// alike. The main model is a loopback Messages vendor answering by the start
// of its system text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/stdio_session.hpp"
#include "tests/support/system_routed_fake.hpp"
#include "wendro/memory/store.hpp"

namespace wendro {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kProposalStart = "You compile grounded learning records into AT MOST ONE durable behavior candidate.";
const std::string kVerifierStart = "You independently verify one proposed durable agent behavior.";

class SynthesisE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    testing::replace_in_config(sandbox_, "log_level = \"info\"", "log_level = \"debug\"");
    ids_.push_back(seed("2026-03-01T10:00:00Z", "Run make check before every commit in this repository.", "sA"));
    ids_.push_back(seed("2026-03-02T10:00:00Z", "Run make check before each commit in this repository.", "sB"));
  }

  std::string seed(const std::string& created, const std::string& content, const std::string& source) {
    testing::ScopedEnv env{{"WENDRO_DATA_DIR", sandbox_.data().string()}};
    memory::Lesson lesson = memory::default_lesson();
    lesson.memory_type = "experience";
    lesson.outcome = memory::Outcome::verified;
    lesson.evidence = {"tool: make check passed"};
    lesson.scope = "global";
    lesson.content = content;
    lesson.title = content;
    lesson.source = source;
    lesson.created = created;
    EXPECT_TRUE(memory::store_lesson(lesson));
    return memory::lesson_file_stem(lesson);
  }

  void use_model(const std::string& name) {
    testing::replace_in_config(sandbox_, "name = \"stavrin:auto\"", "name = \"" + name + "\"");
  }

  // One session: start, then end; the server stops after its background work.
  std::string run_session() {
    auto options = sandbox_.options();
    options.env["LOCAL_API_URL"] = model_.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    options.env["OLLAMA_API_KEY"] = "test-key";
    options.env["OLLAMA_EVALUATION_API_URL"] = "http://127.0.0.1:1/v1/systemone";
    const fs::path err = sandbox_.root / "serve.err";
    {
      testing::StdioSession session(options, err);
      EXPECT_TRUE(session.ask(kHandshake, 1));
      EXPECT_TRUE(session.ask(rpc(2, "session.start", {{"source", "startup"}, {"system_prompt", ""},
                                                       {"interactive", true}, {"can_read_saved_output", false}}),
                              2));
      EXPECT_TRUE(session.ask(rpc(3, "session.end", {{"reason", "exit"}}), 3));
      EXPECT_EQ(session.finish(), 0);
    }
    return testing::read_text(err);
  }

  static std::string rpc(int id, const std::string& method, json own) {
    json messages = json::array({{{"role", "user"}, {"content", "Please fix the failing build."}, {"timestamp", 1}},
                                 {{"role", "assistant"}, {"content", "Fixed."}, {"timestamp", 2}}});
    json params = {{"session_id", "s1"}, {"role", "dev"}, {"workdir", "/w"}, {"project", "p"},
                   {"messages", messages}};
    params.update(own);
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  }

  fs::path registry_path() const { return sandbox_.data() / "learning" / ".evolution" / "registry.json"; }

  static constexpr const char* kHandshake =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
      "\n";

  testing::Sandbox sandbox_;
  testing::SystemRoutedFake model_{"NONE"};
  std::vector<std::string> ids_;
};

json guidance_answer(const std::vector<std::string>& ids) { return testing::guidance_proposal_json(ids); }

TEST_F(SynthesisE2e, AModelThatCannotEnforceASchemaFailsTheRoundClosed) {
  use_model("local:m");
  const std::string err = run_session();
  EXPECT_NE(err.find("Evolution store synthesis failed closed: evolution requires schema-enforced structured output; "
                     "model 'local:m' cannot enforce it"),
            std::string::npos)
      << err;
  EXPECT_TRUE(model_.asked(kProposalStart).empty());
  EXPECT_FALSE(fs::exists(registry_path()) && json::parse(testing::read_text(registry_path())).at("records").size());
}

TEST_F(SynthesisE2e, NoCandidateMeansExactlyTwoPassRequests) {
  use_model("local:particle-1");
  json none = guidance_answer({});
  none["decision"] = "none";
  model_.route(kProposalStart, none.dump());
  const std::string err = run_session();
  const auto asked = model_.asked(kProposalStart);
  ASSERT_EQ(asked.size(), 2u) << err;
  std::vector<std::string> dimensions;
  for (const json& body : asked) {
    const json& content = body.at("messages").back().at("content");
    const json user = json::parse(content.is_string() ? content.get<std::string>()
                                                      : content.at(0).at("text").get<std::string>());
    EXPECT_EQ(user.at("mode"), "store");
    EXPECT_EQ(user.at("source_memories").size(), 2u);
    dimensions.push_back(user.at("dimension"));
  }
  EXPECT_EQ(dimensions, (std::vector<std::string>{"invariant", "domain"}));
  EXPECT_EQ(err.find("Evolution store synthesis failed closed"), std::string::npos) << err;
}

TEST_F(SynthesisE2e, AVerifiedGuidanceIsStoredInShadow) {
  use_model("local:particle-1");
  model_.route(kProposalStart, guidance_answer(ids_).dump());
  model_.route("You compose two durable behavior candidates", guidance_answer(ids_).dump());
  model_.route(kVerifierStart, R"({"supported":true,"issues":[]})");
  const std::string err = run_session();
  ASSERT_TRUE(fs::exists(registry_path())) << err;
  const json records = json::parse(testing::read_text(registry_path())).at("records");
  // Both passes proposed it; the composed one stored in shadow is the only one.
  ASSERT_EQ(records.size(), 1u) << err;
  const json& record = records.at(0);
  EXPECT_EQ(record.at("state"), "shadow");
  EXPECT_EQ(record.at("effect"), "advisory");
  EXPECT_EQ(record.at("scope"), json({{"project", nullptr}, {"domain", nullptr}}));
  const std::string id = record.at("id");
  EXPECT_EQ(record.at("name"), "evolved-check-before-commit-" + id.substr(id.size() - 6));
  EXPECT_EQ(testing::read_text(registry_path().parent_path() / id / "artifact" / "GUIDANCE.md"),
            "Run make check before every commit.\n");
  EXPECT_NE(err.find("Evolution store candidates stored: " + id), std::string::npos) << err;
  EXPECT_NE(err.find("evolution shadow: " + std::string(record.at("name")) + " (guidance, */*)"), std::string::npos)
      << err;
  EXPECT_EQ(model_.asked(kVerifierStart).size(), 1u);
}

}  // namespace
}  // namespace wendro
