// How a failed call is classified and how a JSON value is found in an answer.
#include <gtest/gtest.h>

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
