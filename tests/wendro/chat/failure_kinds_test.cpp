// How a main-model call that fails is booked: the real providers of the
// factory against loopback vendors, one row per cause, with the kind that
// reaches the call's activity row.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/openai_fake.hpp"
#include "wendro/chat/completion.hpp"

namespace wendro::chat {
namespace {

using namespace std::chrono_literals;
using wendro::testing::ChatAnswer;
using wendro::testing::OpenAiFake;

struct Booked {
  int calls = 0;
  std::string label;
  std::string model;
  FailureKind kind = FailureKind::failure;
};

// One call of `model` with the process's provider factory; what it booked.
Booked fail_one_call(const std::string& model, std::uint32_t request_timeout_seconds) {
  Booked booked;
  ChatServices services = *chat_services();
  services.book_model_call = [&](const BookedCall&) { ADD_FAILURE() << "the call was answered"; };
  services.log_model_call = [&](std::string_view label, std::string_view name, std::uint64_t, FailureKind kind) {
    ++booked.calls;
    booked.label = label;
    booked.model = name;
    booked.kind = kind;
  };
  config::LoadedConfig config;
  config.model.name = model;
  config.model.max_retries = 0;
  config.model.request_timeout_seconds = request_timeout_seconds;
  auto answer = complete_chat("You verify.", "Done?", std::nullopt, config, std::nullopt, false,
                              CompletionPurpose::resolve, services);
  EXPECT_FALSE(answer);
  return booked;
}

ChatAnswer failing(int status) {
  ChatAnswer answer;
  answer.status = status;
  answer.error_message = "scripted refusal";
  return answer;
}

ChatAnswer silent_for(std::chrono::milliseconds delay) {
  ChatAnswer answer;
  answer.content = "too late";
  answer.delay = delay;
  return answer;
}

TEST(FailedCallKinds, EachCauseIsBookedWithItsKind) {
  struct Case {
    const char* cause;
    std::optional<ChatAnswer> vendor;  // none: nothing listens; ignored for a key that is not set
    std::string model;
    std::uint32_t request_timeout_seconds = 30;
    FailureKind kind;  // written "other" for `failure` in the activity row
  };
  const Case cases[] = {
      {"a refused connection", std::nullopt, "local:m", 30, FailureKind::failure},
      {"no answer within request_timeout_seconds", silent_for(1500ms), "local:m", 1, FailureKind::timeout},
      {"a key that is not set", ChatAnswer{}, "openai:gpt-5-mini", 30, FailureKind::auth},
      {"a refused key (401)", failing(401), "local:m", 30, FailureKind::auth},
      {"a forbidden key (403)", failing(403), "local:m", 30, FailureKind::auth},
      {"no credit left (402)", failing(402), "local:m", 30, FailureKind::out_of_credit},
      {"a rate limit (429)", failing(429), "local:m", 30, FailureKind::rate_limit},
      {"a server error (503)", failing(503), "local:m", 30, FailureKind::provider_error},
      {"a bad request (400)", failing(400), "local:m", 30, FailureKind::failure},
  };
  // One vendor answers the cases that reach it, in their order.
  OpenAiFake fake;
  for (const Case& c : cases)
    if (c.vendor && !c.model.starts_with("openai:")) fake.then(*c.vendor);
  fake.start();
  const std::string closed = "http://127.0.0.1:" + std::to_string(wendro::testing::free_port()) + "/v1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string base = c.vendor ? fake.base_url() : closed;
    for (const char* name : {"LOCAL_API_KEY", "LOCAL_API_MODE", "LOCAL_ANTHROPIC_MODELS", "OPENAI_API_KEY",
                             "OPENAI_OAUTH_ACCESS_TOKEN", "OPENAI_OAUTH_ACCOUNT_ID"})
      unsetenv(name);
    setenv("LOCAL_API_URL", (base + "/chat/completions").c_str(), 1);
    setenv("OPENAI_API_URL", (base + "/responses").c_str(), 1);
    const Booked booked = fail_one_call(c.model, c.request_timeout_seconds);
    unsetenv("LOCAL_API_URL");
    unsetenv("OPENAI_API_URL");
    EXPECT_EQ(booked.calls, 1);
    EXPECT_EQ(booked.label, "resolve");
    EXPECT_EQ(booked.model, c.model);
    EXPECT_EQ(accounting::failure_kind_name(booked.kind), accounting::failure_kind_name(c.kind));
  }
  EXPECT_EQ(fake.requests().size(), 7u) << "nothing is sent without a key";
}

}  // namespace
}  // namespace wendro::chat
