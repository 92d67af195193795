// How a failed call is classified and how a JSON value is found in an answer.
#include <gtest/gtest.h>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/error.hpp"
#include "wendro/chat/completion.hpp"

namespace wendro::chat {
namespace {

TEST(ClassifyCallFailure, ReadsStatusesThenWordsOfTheWholeChain) {
  struct Case {
    Error error;
    FailureKind kind;
  };
  const Case cases[] = {
      {Error("Request cancelled before API call"), FailureKind::cancelled},
      {Error("Request cancelled during empty-completion retry"), FailureKind::cancelled},
      {Error("call failed").caused_by("Operation Cancelled"), FailureKind::cancelled},
      {Error("Provider API error: openai - 503: overloaded"), FailureKind::failure},  // no status word before it
      {Error("upstream HTTP 502 bad gateway"), FailureKind::provider_error},
      {Error("http: 504"), FailureKind::provider_error},
      {Error("http/1.1 504"), FailureKind::failure},  // a digit within the gap
      {Error("status: 401"), FailureKind::auth},
      {Error("error: 402"), FailureKind::out_of_credit},
      {Error("error code 413"), FailureKind::failure},  // more than four characters between
      {Error("Status 429 Too Many Requests"), FailureKind::rate_limit},
      {Error("status 404 and the rate limit was hit"), FailureKind::rate_limit},  // 404 falls through to the words
      {Error("status 4040"), FailureKind::failure},
      {Error("error=12345 timeout"), FailureKind::timeout},
      {Error("You exceeded your current quota"), FailureKind::out_of_credit},
      {Error("Invalid API key provided"), FailureKind::auth},
      {Error("Stream timed out after 30s without response data"), FailureKind::timeout},
      {Error("This model's maximum context length is 8192"), FailureKind::request_too_large},
      {Error("Failed to parse the answer: expected value"), FailureKind::unreadable_answer},
      {Error("Input size (9 tokens) exceeds provider limit (8 tokens) for fake model-a"), FailureKind::failure},
      {Error("wrapper").caused_by("rate-limit reached").caused_by("timeout"), FailureKind::rate_limit},
      // A key that is not set, in each provider's words.
      {Error("API key not found for provider groq: set GROQ_API_KEY"), FailureKind::auth},
      {Error("OpenAI API key not found in environment variable: OPENAI_API_KEY. Set either OPENAI_API_KEY for API "
             "key auth or OPENAI_OAUTH_ACCESS_TOKEN + OPENAI_OAUTH_ACCOUNT_ID for OAuth."),
       FailureKind::auth},
      {Error("Amazon Bedrock API key not found. Set AWS_BEARER_TOKEN_BEDROCK environment variable."),
       FailureKind::auth},
      {Error("Meta Model API key not found in environment variables: META_API_KEY or MODEL_API_KEY"),
       FailureKind::auth},
      // The request's own time limit, whatever the client's words for it.
      {lumolib::http::to_error(lumolib::http::Error(lumolib::http::ErrorKind::Timeout,
                                                    "request to http://127.0.0.1:9 failed: no complete answer "
                                                    "within 45000 ms")),
       FailureKind::timeout},
      {Error("resolve failed").caused_by(lumolib::http::to_error(lumolib::http::Error(
           lumolib::http::ErrorKind::Timeout, "no response data from http://127.0.0.1:9 within 500 ms"))),
       FailureKind::timeout},
      {lumolib::llm::provider_failure(lumolib::llm::ProviderError::timeout("stavrin")), FailureKind::timeout},
      // A refused connection names none of the kinds.
      {lumolib::http::to_error(lumolib::http::Error(lumolib::http::ErrorKind::Connect,
                                                    "connection to http://127.0.0.1:9 failed: Couldn't connect to "
                                                    "server")),
       FailureKind::failure},
  };
  for (const Case& c : cases)
    EXPECT_EQ(accounting::failure_kind_name(classify_call_failure(c.error)), accounting::failure_kind_name(c.kind)) << c.error.to_string();
}

TEST(ExtractJsonValue, FindsTheValueTheWayTheRulesSay) {
  struct Case {
    std::string text;
    std::optional<Json> value;
  };
  const Case cases[] = {
      {"  {\"a\": 1}\n", Json{{"a", 1}}},
      {"\u00a0[1, 2]\u2003", Json{1, 2}},
      {"Sure! {\"verdict\": \"pass\", \"gaps\": []} Hope that helps.", Json{{"verdict", "pass"}, {"gaps", Json::array()}}},
      {"```json\n{\"a\": [1, {\"b\": null}]}\n```", Json{{"a", Json{1, Json{{"b", nullptr}}}}}},
      {"```{\"a\":1}```", Json{{"a", 1}}},  // no line break: everything after the fence
      {"Use {braces} like {\"ok\": true}", Json{{"ok", true}}},  // the first pair is not JSON
      {"{\"outer\": {\"inner\": 1}, broken", Json{{"inner", 1}}},  // a candidate inside a failed one
      {"{\"s\": \"a } in a string \\\" and more }\"}", Json{{"s", "a } in a string \" and more }"}}},
      {"[{\"a\": \"]\"}]", Json::array({Json{{"a", "]"}}})},
      {"text then [1, {\"x\": [2]}] end", Json{1, Json{{"x", Json{2}}}}},
      {"no json here at all", std::nullopt},
      {"   ", std::nullopt},
      {"{unclosed", std::nullopt},
      {"```\nnot json\n```", std::nullopt},
      {"42", std::nullopt},  // a bare scalar is never looked for
  };
  for (const Case& c : cases) {
    auto found = extract_json_value(c.text);
    EXPECT_EQ(found ? std::optional<Json>(found->value) : std::nullopt, c.value) << c.text;
  }
}

// The value comes with its text as the answer gives it, inside a fence or a
// span too: a key given twice there is left for the reader of the records,
// which knows whether the key is one of them.
TEST(ExtractJsonValue, KeepsTheTextOfTheValueFound) {
  const struct {
    std::string answer;
    std::string text;
  } cases[] = {
      {" {\"id\":\"0\",\"confirmed\":false,\"confirmed\":true}\n", R"({"id":"0","confirmed":false,"confirmed":true})"},
      {"```json\n{\"decisions\": [{\"n\":1,\"n\":2}]}\n```", R"({"decisions": [{"n":1,"n":2}]})"},
      {"Here: {\"a\":1, \"a\":2} done", R"({"a":1, "a":2})"},
  };
  for (const auto& c : cases) {
    auto found = extract_json_value(c.answer);
    ASSERT_TRUE(found) << c.answer;
    EXPECT_EQ(found->text, c.text);
    EXPECT_EQ(found->value, Json::parse(c.text));
  }
}

}  // namespace
}  // namespace wendro::chat
