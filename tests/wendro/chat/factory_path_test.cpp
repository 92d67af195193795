// The chat call on the real path: the factory's provider for "local:" in both
// its modes and the default model's gateway, talking to loopback vendors, and
// the supervisor's books.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/gateway_fake.hpp"
#include "tests/support/openai_fake.hpp"
#include "wendro/chat/completion.hpp"
#include "wendro/config/load.hpp"
#include "wendro/session/context.hpp"

namespace wendro::chat {
namespace {

using wendro::testing::AnthropicFake;

// The vendor is chosen through the process environment, so the settings have to be in place before
// the call. They are cleared straight after it, ahead of the first ASSERT, because a fatal
// assertion returns from the test at once and would leave them set for the tests that follow.
TEST(CompleteChatThroughTheFactory, TheLocalProviderReachesALoopbackVendor) {
  AnthropicFake fake;
  // The 21 and 4 tokens scripted here are the figures expected in the collector's usage row at the
  // end.
  fake.push(AnthropicFake::stream(AnthropicFake::message({{{"type", "text"}, {"text", "All checks pass."}}},
                                                         {{"input_tokens", 21}, {"output_tokens", 4}})));
  // Values inherited from the shell would make the result depend on the machine that runs the
  // test.
  unsetenv("LOCAL_API_KEY");
  unsetenv("LOCAL_ANTHROPIC_MODELS");
  setenv("LOCAL_API_MODE", "anthropic", 1);
  setenv("LOCAL_API_URL", fake.url().c_str(), 1);

  // The collector is not an argument of complete_chat; the scope is what connects the two, so it
  // must be alive when the call is made. The shared pointer kept here is how the test reads the
  // usage afterwards.
  auto collector = std::make_shared<session::CollectorContext>();
  session::CollectorScope scope(collector);
  config::LoadedConfig config;
  config.model.name = "local:qwen-3.5-27b";
  config.model.max_retries = 0;
  config.model.max_tokens = 512;  // the Messages endpoint has no default of its own
  config.model.stream_timeout_seconds = 10;
  // With no services argument the call uses the process's own provider factory, which is the path
  // under test.
  auto answer = complete_chat("You verify.", "Done?", std::nullopt, config, std::nullopt, false,
                              CompletionPurpose::gate);
  unsetenv("LOCAL_API_MODE");
  unsetenv("LOCAL_API_URL");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->content, "All checks pass.");

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The purpose on the wire is "supervisor" although the call was made for the gate; the finer
  // purpose shows up in the label of the usage row.
  EXPECT_EQ(sent[0].header("X-Model-Purpose"), "supervisor");
  Json body = fake.body(0);
  // The provider prefix picks the vendor and is not sent on: "local:qwen-3.5-27b" arrives as
  // "qwen-3.5-27b".
  EXPECT_EQ(body.at("model"), "qwen-3.5-27b");
  EXPECT_EQ(body.at("max_tokens"), 512);
  // The system prompt travels in its own field, which is why the message list holds just the
  // user's turn.
  EXPECT_EQ(body.at("system"), "You verify.");
  ASSERT_EQ(body.at("messages").size(), 1u);
  EXPECT_EQ(body.at("messages").at(0).at("role"), "user");
  // Searching the dumped message accepts the text both as a plain string and inside a list of
  // content blocks.
  EXPECT_NE(body.at("messages").at(0).dump().find("Done?"), std::string::npos);

  auto usage = collector->answer->usage();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].label, "gate");
  EXPECT_EQ(usage[0].input_tokens, 21u);
  EXPECT_EQ(usage[0].output_tokens, 4u);
}

// The default mode, configured the way a user does it: `[model] name` in the
// data folder's config.toml, the server's URL in LOCAL_API_URL, no key.
TEST(CompleteChatThroughTheFactory, TheLocalDefaultModeSpeaksChatCompletions) {
  wendro::testing::OpenAiFake fake;
  wendro::testing::ChatAnswer answer_script;
  answer_script.content = "Looks complete.";
  answer_script.prompt_tokens = 30;
  answer_script.completion_tokens = 3;
  fake.then(answer_script);
  fake.start();

  // The process id keeps test processes that run side by side out of each other's folder; the
  // removal below clears what an earlier run with the same id may have left.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("wendro-local-openai-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  setenv("WENDRO_CONFIG_PATH", (folder / "config.toml").c_str(), 1);
  // Leaving LOCAL_API_MODE unset is what selects the default mode here.
  for (const char* name : {"LOCAL_API_KEY", "LOCAL_ANTHROPIC_MODELS", "LOCAL_API_MODE"}) unsetenv(name);
  setenv("LOCAL_API_URL", (fake.base_url() + "/chat/completions").c_str(), 1);

  // The first run writes the default file; the user then names the model.
  ASSERT_TRUE(config::load_config());
  std::string text;
  {
    // The inner block closes the file before it is written again below.
    std::ifstream in(folder / "config.toml");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t section = text.find("[model]");
  ASSERT_NE(section, std::string::npos);
  // Searching from the section header skips a `name` key of an earlier section, and the leading
  // newline ties the match to the start of a line, so a key that merely ends in "name" does not
  // match.
  const size_t name = text.find("\nname = \"", section);
  ASSERT_NE(name, std::string::npos);
  // The search for the end of the line starts at name + 1 because `name` itself points at a
  // newline. Starting at `name` would give a length of 0, and the new line would be inserted while
  // the old one stayed.
  text.replace(name, text.find('\n', name + 1) - name, "\nname = \"local:m\"");
  { std::ofstream(folder / "config.toml") << text; }

  // This second load reads the edited file, and the name check below proves that the edit hit the
  // right key before anything is sent.
  auto config = config::load_config();
  ASSERT_TRUE(config) << config.error().to_string();
  ASSERT_EQ(config->model.name, "local:m");
  config->model.max_retries = 0;
  auto collector = std::make_shared<session::CollectorContext>();
  session::CollectorScope scope(collector);
  auto answer = complete_chat("You verify.", "Done?", std::nullopt, *config, std::nullopt, false,
                              CompletionPurpose::gate);
  unsetenv("LOCAL_API_URL");
  unsetenv("WENDRO_CONFIG_PATH");
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->content, "Looks complete.");

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  // LOCAL_API_KEY was cleared above, so no credential may go out.
  EXPECT_EQ(sent[0].header("Authorization"), "");
  const std::string& raw = sent[0].raw_body;
  // The raw text is searched, not a parsed document, since parsing would hide the spacing and key
  // order that are tested here.
  EXPECT_NE(raw.find(R"("model":"m")"), std::string::npos) << raw;
  EXPECT_NE(raw.find(R"("stream":true,"stream_options":{"include_usage":true})"), std::string::npos) << raw;
  // Every object's keys in byte order, as sent.
  EXPECT_EQ(raw, Json::parse(raw).dump()) << raw;
  auto usage = collector->answer->usage();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].input_tokens, 30u);
  EXPECT_EQ(usage[0].output_tokens, 3u);
}

// The default configuration as written on first run: `stavrin:auto` over the
// WebSocket, and over HTTP once the user sets `request_transport = "http"`.
TEST(CompleteChatThroughTheFactory, TheDefaultModelReachesTheGatewayOnEitherTransport) {
  wendro::testing::GatewayFake fake;
  fake.then(wendro::testing::GatewayReply::answer(wendro::testing::GatewayFake::ok_body("Over the wire.")));
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("wendro-stavrin-default-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  setenv("WENDRO_CONFIG_PATH", (folder / "config.toml").c_str(), 1);
  setenv("STAVRIN_API_URL", fake.url().c_str(), 1);
  setenv("STAVRIN_API_KEY", "K", 1);

  ASSERT_TRUE(config::load_config());
  std::string text;
  {
    std::ifstream in(folder / "config.toml");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Each call loads the configuration anew, which is how the second one picks up the edited
  // transport, and each has its own collector. The checks inside are EXPECT because the fatal
  // ASSERT forms work only in functions that return void.
  auto ask = [] {
    auto config = config::load_config();
    EXPECT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->model.name, "stavrin:auto");
    config->model.max_retries = 0;
    auto collector = std::make_shared<session::CollectorContext>();
    session::CollectorScope scope(collector);
    return complete_chat("You verify.", "Done?", std::nullopt, *config, std::nullopt, false, CompletionPurpose::gate);
  };
  // This call has to come before the file is edited, while the default transport still applies.
  auto over_websocket = ask();
  // Finding this exact text also proves that the written default names the WebSocket.
  const size_t setting = text.find("request_transport = \"websocket\"");
  ASSERT_NE(setting, std::string::npos);
  text.replace(setting, std::string("request_transport = \"websocket\"").size(), "request_transport = \"http\"");
  { std::ofstream(folder / "config.toml") << text; }
  auto over_http = ask();
  unsetenv("STAVRIN_API_URL");
  unsetenv("STAVRIN_API_KEY");
  unsetenv("WENDRO_CONFIG_PATH");
  std::filesystem::remove_all(folder);

  ASSERT_TRUE(over_websocket) << over_websocket.error().to_string();
  EXPECT_EQ(over_websocket->content, "Over the wire.");
  // Counted after both calls, so a single upgrade also shows that the HTTP call opened no socket
  // of its own.
  ASSERT_EQ(fake.upgrades().size(), 1u);
  EXPECT_EQ(fake.upgrades()[0].header("Authorization"), "Bearer K");
  ASSERT_EQ(fake.frames().size(), 1u);

  ASSERT_TRUE(over_http) << over_http.error().to_string();
  auto posts = fake.posts();
  // A single POST shows that the first call did not fall back to HTTP.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/v1/completions");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer K");
  const std::string& raw = posts[0].body;
  EXPECT_NE(raw.find(R"("model":"auto")"), std::string::npos) << raw;
  // Compact, every object's keys in byte order: the same bytes both ways.
  EXPECT_EQ(raw, Json::parse(raw).dump()) << raw;
  EXPECT_EQ(raw, fake.frames()[0]);
}

}  // namespace
}  // namespace wendro::chat
