// The chat call on the real path: the factory's provider for "local:" in its
// Anthropic mode, talking to a loopback vendor, and the supervisor's books.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/anthropic_fake.hpp"
#include "wendro/chat/completion.hpp"
#include "wendro/session/context.hpp"

namespace wendro::chat {
namespace {

using wendro::testing::AnthropicFake;

TEST(CompleteChatThroughTheFactory, TheLocalProviderReachesALoopbackVendor) {
  AnthropicFake fake;
  fake.push(AnthropicFake::stream(AnthropicFake::message({{{"type", "text"}, {"text", "All checks pass."}}},
                                                         {{"input_tokens", 21}, {"output_tokens", 4}})));
  unsetenv("LOCAL_API_KEY");
  unsetenv("LOCAL_ANTHROPIC_MODELS");
  setenv("LOCAL_API_MODE", "anthropic", 1);
  setenv("LOCAL_API_URL", fake.url().c_str(), 1);

  auto collector = std::make_shared<session::EventCollector>();
  session::EventCollectorScope scope(collector);
  config::LoadedConfig config;
  config.model.name = "local:qwen-3.5-27b";
  config.model.max_retries = 0;
  config.model.max_tokens = 512;  // the Messages endpoint has no default of its own
  config.model.stream_timeout_seconds = 10;
  auto answer = complete_chat("You verify.", "Done?", std::nullopt, config, std::nullopt, false,
                              CompletionPurpose::gate);
  unsetenv("LOCAL_API_MODE");
  unsetenv("LOCAL_API_URL");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->content, "All checks pass.");

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Model-Purpose"), "supervisor");
  Json body = fake.body(0);
  EXPECT_EQ(body.at("model"), "qwen-3.5-27b");
  EXPECT_EQ(body.at("max_tokens"), 512);
  EXPECT_EQ(body.at("system"), "You verify.");
  ASSERT_EQ(body.at("messages").size(), 1u);
  EXPECT_EQ(body.at("messages").at(0).at("role"), "user");
  EXPECT_NE(body.at("messages").at(0).dump().find("Done?"), std::string::npos);

  auto usage = collector->answer->usage();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].label, "gate");
  EXPECT_EQ(usage[0].input_tokens, 21u);
  EXPECT_EQ(usage[0].output_tokens, 4u);
}

}  // namespace
}  // namespace wendro::chat
