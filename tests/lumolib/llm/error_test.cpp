/*
 * Checks the texts of the LLM error types and how a typed error behaves inside a wendro::Error.
 * The table tests fix the wording of the plain values. The later ones wrap a ProviderError with
 * provider_failure, add context or a cause, and check that has_provider_error and
 * provider_error_of still find it, the latter after redact_error has rewritten the texts. The last
 * test covers the replacement of keys in plain strings.
 */
#include "lumolib/llm/error.hpp"

#include <gtest/gtest.h>

namespace lumolib::llm {
namespace {

using PE = ProviderError;
using SOE = StructuredOutputError;

TEST(ProviderErrorTest, EveryVariantReadsAsWorded) {
  struct Case {
    ProviderError error;
    const char* text;
  };
  // An error made with PE::from keeps the inner text and puts its own prefix before it, as in
  // `Message processing failed: ` followed by the text of the message error. The missing-key error
  // also names the variable to set.
  const Case cases[] = {
      {PE::provider_not_found("foo"), "Provider not found: foo"},
      {PE::model_not_supported("openai", "x"), "Model not supported by provider openai: x"},
      {api_key_not_found_error("groq", "GROQ_API_KEY"), "API key not found for provider groq: set GROQ_API_KEY"},
      {PE::invalid_api_key("xai"), "Invalid API key for provider: xai"},
      {PE::rate_limit_exceeded("xai"), "Rate limit exceeded for provider: xai"},
      {PE::api_error("anthropic", 429, "overloaded"), "Provider API error: anthropic - 429: overloaded"},
      {PE::network("connection refused"), "Network error: connection refused"},
      {PE::timeout("groq"), "Timeout error for provider: groq"},
      {PE::from(MessageError::missing_content()), "Message processing failed: Missing required content for message"},
      {PE::from(ToolCallError::no_tool_calls()), "Tool call processing failed: No tool calls found in provider response"},
      {configuration_error("x"), "Configuration error: x"},
      {PE::unsupported_operation("cloudflare", "per-call API key authentication"),
       "Unsupported operation for provider cloudflare: per-call API key authentication"},
      {PE::cancelled(), "Request cancelled"},
      {PE::response_parsing("expected value at line 1 column 1"),
       "Response parsing failed: expected value at line 1 column 1"},
      {PE::from(SOE::unsupported_provider("local")), "Structured output error: Provider local does not support structured output"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(ProviderErrorTest, NestedPayloadTexts) {
  struct Case {
    std::string actual;
    const char* text;
  };
  // The texts are produced while the table is built, so one string column can hold results from
  // different error types and from debug(). The last row shows that debug() quotes strings and
  // escapes a quote inside them, but prints the status as a bare number.
  const Case cases[] = {
      {MessageError::missing_tool_field("name").message(), "Tool message missing required field: name"},
      {MessageError::invalid_role("Tool").message(), "Invalid role: Tool"},
      {MessageError::invalid_timestamp().message(), "Invalid timestamp: second time provided was later than self"},
      {MessageError::image_conversion("bad").message(), "Image conversion failed: bad"},
      {MessageError::cache_marker("r").message(), "Cache marker application failed: r"},
      {MessageError::tool_calls("e").message(), "Tool calls deserialization failed: e"},
      {MessageError::structured_output(SOE::invalid_schema("r")).message(),
       "Structured output error: Invalid JSON schema: r"},
      {ToolCallError::deserialization("e").message(), "Failed to deserialize tool calls: e"},
      {ToolCallError::missing_field("id").message(), "Tool call missing required field: id"},
      {ToolCallError::invalid_format("p", "r").message(), "Invalid tool call format for provider p: r"},
      {ToolCallError::unsupported_provider("p").message(), "Unsupported provider format: p"},
      {ToolCallError::invalid_arguments("e").message(), "Invalid JSON in tool call arguments: e"},
      {SOE::validation_failed("r").message(), "Schema validation failed: r"},
      {SOE::parsing_failed("r").message(), "Failed to parse structured output: r"},
      {SOE::unsupported_model("m").message(), "Model m does not support structured output"},
      {SOE::schema_serialization("e").message(), "JSON schema serialization failed: e"},
      {PE::api_error("a", 500, "x\"y").debug(), "ApiError { provider: \"a\", status: 500, message: \"x\\\"y\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.text);
}

TEST(ProviderErrorTest, PerCallKeyUnsupported) {
  // Absence is what counts: without a key there is no error, but an empty string is a key that was
  // passed and is refused like a real one.
  EXPECT_FALSE(per_call_key_unsupported_error("cloudflare", std::nullopt));
  for (std::optional<std::string> key : {std::optional<std::string>(""), std::optional<std::string>("sk-1")}) {
    auto failure = per_call_key_unsupported_error("cloudflare", key);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->to_string(), "Unsupported operation for provider cloudflare: per-call API key authentication");
    EXPECT_TRUE(has_provider_error(*failure, PE::Kind::UnsupportedOperation));
  }
}

TEST(FailureTest, ContextKeepsTypedCauseReachable) {
  wendro::Error failure = provider_failure(PE::cancelled()).context("asking the judge");
  EXPECT_EQ(failure.to_string(), "asking the judge: Request cancelled");
  EXPECT_TRUE(has_provider_error(failure, PE::Kind::Cancelled));
  EXPECT_FALSE(has_provider_error(failure, PE::Kind::TimeoutError));
  // The context is now the outer link, so asking that link for its detail finds nothing, while
  // has_provider_error looks further down the chain. Code that needs the kind must use it rather
  // than detail.
  EXPECT_EQ(failure.detail<PE>(), nullptr);
}

TEST(FailureTest, RedactionCoversEveryLinkAndPayload) {
  // Secrets sit in the context, in the provider payload and in this cause, so cleaning only the
  // outer text would not be enough.
  wendro::Error root("token oauth-tok expired");
  wendro::Error failure = provider_failure(PE::api_error("openai", 401, "bad key sk-env-1 and sk-call"))
                              .context("calling https://h/?key=sk-call")
                              .caused_by(root);
  Redactor redactor;
  // The empty and the absent entry add nothing to replace: the expected text has marks only where
  // a real key stood.
  redactor.add("sk-call").add("sk-env-1").add("oauth-tok").add(std::string_view()).add(std::nullopt);
  wendro::Error clean = redact_error(failure, redactor);
  EXPECT_EQ(clean.to_string(),
            "calling https://h/?key=[redacted]: Provider API error: openai - 401: bad key [redacted] and [redacted]: "
            "token [redacted] expired");
  ASSERT_NE(provider_error_of(clean), nullptr);
  // The payload is checked apart from the joined text, since a caller can read its message
  // directly; the kind must survive the rewrite.
  EXPECT_EQ(provider_error_of(clean)->message, "bad key [redacted] and [redacted]");
  EXPECT_EQ(provider_error_of(clean)->kind, PE::Kind::ApiError);
}

TEST(RedactTest, CallKeyEveryOccurrenceNoOverlap) {
  EXPECT_EQ(redact_call_key("k1 x k1", std::string("k1")), "[redacted] x [redacted]");
  // The search goes on after the end of a match: four letters hold two separate `aa`, not the
  // three that overlap.
  EXPECT_EQ(redact_call_key("aaaa", std::string("aa")), "[redacted][redacted]");
  EXPECT_EQ(redact_call_key("k1", std::string("")), "k1");
  EXPECT_EQ(redact_call_key("k1", std::nullopt), "k1");
  // A key that contains another key is replaced whole.
  EXPECT_EQ(Redactor({"ab", "abcd"}).apply("abcd ab"), "[redacted] [redacted]");
}

}  // namespace
}  // namespace lumolib::llm
