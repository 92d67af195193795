// DeepSeek as the main model on the real binary: a `request.before` whose
// specialist brief asks the main model reaches a loopback chat-completions
// vendor in the OpenAI mode; a bad mode or a missing key sends nothing and
// names the cause in the debug log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::AnthropicFake;
using testing::Sandbox;

// Each test starts with a fresh sandbox whose configuration names the DeepSeek model, and with one
// answer queued in the fake vendor. A test then calls ask() to run the binary against both.
class DeepSeekMainModelE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    // The file to edit exists only after the run above has written it. The quoted text must match
    // that output, so a new default model name has to be changed here too.
    testing::replace_in_config(sandbox_, "name = \"stavrin:auto\"", "name = \"deepseek:deepseek-v4-flash\"");
    json answer = {{"id", "c1"},
                   {"object", "chat.completion"},
                   {"created", 1},
                   {"model", "deepseek-v4-flash"},
                   {"choices", json::array({{{"index", 0},
                                             {"message", {{"role", "assistant"}, {"content", "Reviews SQL migrations."}}},
                                             {"finish_reason", "stop"}}})},
                   {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
    vendor_.push(AnthropicFake::plain(answer));
  }

  testing::RunResult ask(std::map<std::string, std::string> env) {
    const json system = {{"role", "system"}, {"content", "You review SQL migrations."}, {"timestamp", 1}};
    const json params = {{"session_id", "d1"},  {"role", ""},          {"workdir", "/w"},
                         {"project", "p"},      {"messages", json::array({system})},
                         {"phase", "turn_start"}, {"turn", "user"},    {"pending_async", false}};
    // The whole input is prepared up front, one JSON object per line: the handshake with id 1,
    // then the hook call with id 2.
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
        "\n" +
        json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "request.before"}, {"params", params}}.dump() + "\n";
    auto options = sandbox_.options();
    // env is a copy, so the address can be added here; it replaces a DEEPSEEK_API_URL passed by
    // the test and keeps the calls on the loopback vendor.
    env["DEEPSEEK_API_URL"] = vendor_.url();
    for (auto& [name, value] : env) options.env[name] = value;
    options.stdin_data = input;
    return testing::run_wendro({"serve", "--stdio"}, options);
  }

  Sandbox sandbox_;
  AnthropicFake vendor_{"/chat/completions"};
};

TEST_F(DeepSeekMainModelE2e, TheOpenAiModeSendsTheKeyAndTheBodyInDeclaredOrder) {
  auto run = ask({{"DEEPSEEK_API_KEY", "ds-key"}, {"DEEPSEEK_API_MODE", "openai"}});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto sent = vendor_.requests();
  ASSERT_EQ(sent.size(), 1u) << run.err;
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer ds-key");
  // The raw text is compared because parsing it into nlohmann::json would sort the keys and put
  // `messages` before `model`, hiding the order that was sent.
  EXPECT_TRUE(sent[0].body.starts_with(R"({"model":"deepseek-v4-flash","messages":[)")) << sent[0].body;
}

TEST_F(DeepSeekMainModelE2e, ABadModeOrAMissingKeySendsNothing) {
  // The brief's failure is written at debug level.
  testing::replace_in_config(sandbox_, "log_level = \"info\"", "log_level = \"debug\"");
  auto run = ask({{"DEEPSEEK_API_KEY", "ds-key"}, {"DEEPSEEK_API_MODE", "chat"}});
  EXPECT_NE(run.err.find("DEEPSEEK_API_MODE must be `anthropic` or `openai`, got `chat`"), std::string::npos)
      << run.err;
  // The mode is still bad here, but the key is looked up first: only the missing key may be
  // reported, as the check for an absent mode message below confirms.
  run = ask({{"DEEPSEEK_API_MODE", "chat"}});
  EXPECT_NE(run.err.find("API key not found for provider deepseek: set DEEPSEEK_API_KEY"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("DEEPSEEK_API_MODE must be"), std::string::npos) << run.err;
  EXPECT_TRUE(vendor_.requests().empty());
}

}  // namespace
}  // namespace wendro
