/*
 * Checks the plain value side of evaluation: how errors and questions turn into text, and how the
 * common wire format is written and read back. Nothing here touches the network; requests,
 * payloads and answers are built in place and compared with exact strings or values. The error
 * factories tested first also supply the expected errors of the parsing tests. Since most
 * comparisons are on whole strings, a change in member order or wording counts as a failure.
 */
#include "lumolib/evaluation/questions.hpp"

#include <gtest/gtest.h>

#include "lumolib/evaluation/providers/shared.hpp"

namespace lumolib::evaluation {
namespace {

using E = EvaluationError;

TEST(EvaluationErrorTest, DisplaysEachVariant) {
  // The two rate_limit rows differ only in their retry hint (7 and none) yet expect the same text:
  // the hint is carried as data and stays out of the message.
  const std::pair<E, std::string> cases[] = {
      {E::invalid_model_format("openai"), "invalid evaluation model 'openai'; expected provider:model"},
      {E::unsupported_provider("kimi"), "unsupported evaluation provider: kimi"},
      {E::unsupported_model("openai", "gpt-5"), "provider openai does not serve evaluation model gpt-5"},
      {E::invalid_request("at least one question is required"),
       "invalid evaluation request: at least one question is required"},
      {E::missing_api_key("OPENAI_API_KEY"), "API key not found in environment variable OPENAI_API_KEY"},
      {E::authentication("ollama", "bad key"), "authentication failed for provider ollama: bad key"},
      {E::permission("ollama", "no"), "permission denied by provider ollama: no"},
      {E::rate_limit("stavrin", "slow down", 7), "rate limited by provider stavrin: slow down"},
      {E::rate_limit("stavrin", "slow down", std::nullopt), "rate limited by provider stavrin: slow down"},
      {E::api("reroziva", 529, "overloaded"), "reroziva API error (529): overloaded"},
      {E::invalid_response("cloudflare", "payload is missing model"), "invalid cloudflare response: payload is missing model"},
      {E::transport_failure(http::Error(http::ErrorKind::Connect, "connection to http://h:1 failed")),
       "evaluation transport error: connection to http://h:1 failed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(EvaluationErrorTest, DebugFormNamesVariantAndFields) {
  // Variants with named fields print in braces and a single unnamed value in parentheses. Quotes
  // inside a string are escaped, and a present optional prints as Some(3).
  EXPECT_EQ(E::api("openai", 404, "no \"route\"").debug(),
            R"(Api { provider: "openai", status: 404, message: "no \"route\"" })");
  EXPECT_EQ(E::invalid_request("x").debug(), R"(InvalidRequest("x"))");
  EXPECT_EQ(E::rate_limit("o", "m", 3).debug(), R"(RateLimit { provider: "o", message: "m", retry_after_secs: Some(3) })");
}

TEST(EvaluationQuestionTest, StandardTextPutsTypeInstructionsCriteriaFirst) {
  // This text has a fixed order, type then instructions then criteria, with "true" before "false".
  // The request body tested further down sorts the same members by name instead, so the two forms
  // can't replace each other.
  auto predicate = EvaluationQuestion::predicate("Is it done?", PredicateCriteria{Json("tests pass"), Json("red")});
  EXPECT_EQ(question_standard_text(predicate),
            R"({"type":"noul","instructions":"Is it done?","criteria":{"true":"tests pass","false":"red"}})");
  // Without criteria the member is left out altogether rather than written as null.
  EXPECT_EQ(question_standard_text(EvaluationQuestion::predicate("Q")), R"({"type":"noul","instructions":"Q"})");
  // Options go in as b, a and come out as a, b. An option without a description keeps its key with
  // a null value, since the key itself is the possible answer.
  auto choice = EvaluationQuestion::choice("Pick", {{"b", std::nullopt}, {"a", Json("first")}});
  EXPECT_EQ(question_standard_text(choice), R"({"type":"choice","instructions":"Pick","criteria":{"a":"first","b":null}})");
  auto score = EvaluationQuestion::score("Rate", {Json("low"), Json("high")});
  EXPECT_EQ(question_standard_text(score), R"({"type":"score","instructions":"Rate","criteria":["low","high"]})");
}

TEST(AnswerTest, ScoreFractionNeedsTwoLevels) {
  // The fraction is the score over the highest level: three legend entries give levels 0 to 2, so
  // 1 / 2 = 0.5. With one level the divisor would be 0, so the result is empty, as it is for an
  // answer that is not a score.
  auto three = Answer::make_score(1, Json{{"0", "a"}, {"1", "b"}, {"2", "c"}}, {}, 0.5);
  EXPECT_DOUBLE_EQ(*score_fraction(three), 0.5);
  EXPECT_FALSE(score_fraction(Answer::make_score(0, Json{{"0", "a"}}, {}, 1)));
  EXPECT_FALSE(score_fraction(Answer::make_noul(0.3)));
}

// ---- the common wire format ----

TEST(CommonFormatTest, RequestBodyMembersInByteOrder) {
  EvaluationRequest request;
  // The padding around the model name must be gone from the body. Questions and state keys are
  // likewise added out of order to show that the output is sorted.
  request.model = "  jev-latest ";
  request.state = Json{{"z", 1}, {"a", Json::array({"x"})}};
  // A missing "false" criterion is dropped from the body, whereas the undescribed choice option in
  // q1 is sent as null.
  request.questions["q2"] = EvaluationQuestion::predicate("Holds?", PredicateCriteria{Json("yes"), std::nullopt});
  request.questions["q1"] = EvaluationQuestion::choice("Which?", {{"no", std::nullopt}, {"maybe", Json("perhaps")}});
  request.questions["q3"] = EvaluationQuestion::score("Rate", {Json("low"), Json("mid"), Json("high")});
  request.questions["q4"] = EvaluationQuestion::box("Where?");
  EXPECT_EQ(common_request_body(request).dump(),
            R"({"model":"jev-latest","questions":{)"
            R"("q1":{"criteria":{"maybe":"perhaps","no":null},"instructions":"Which?","type":"choice"},)"
            R"("q2":{"criteria":{"true":"yes"},"instructions":"Holds?","type":"noul"},)"
            R"("q3":{"criteria":["low","mid","high"],"instructions":"Rate","type":"score"},)"
            R"("q4":{"instructions":"Where?","type":"box"}},"state":{"a":["x"],"z":1}})");
}

TEST(CommonFormatTest, ReadsEveryAnswerKindAndPrices) {
  // Besides one answer of each kind, the payload holds things the reader must tolerate: an unknown
  // "extra" member, whole numbers where doubles are kept, a refusal with a stray "noul" string,
  // and an answer under a key called "unasked".
  Json payload = Json::parse(R"({
    "model": "jev-7", "extra": true,
    "answers": {
      "a": {"type": "noul", "noul": 1},
      "b": {"type": "choice", "choice": "x", "probabilities": {"x": 0.75, "y": 0.25}, "confidence": 0.5},
      "c": {"type": "score", "score": 1.5, "legend": {"0": "lo", "1": "mid", "2": "hi"},
            "probabilities": {"0": 0.1, "1": 0.4, "2": 0.5}, "confidence": 0.8},
      "d": {"type": "box", "box": {"left": 1, "top": 2, "right": 3.5, "bottom": 4}, "confidence": 0.9},
      "e": {"type": "refusal", "noul": "ignored"},
      "unasked": {"type": "noul", "noul": 0}
    },
    "usage": {"input_tokens": 1000000, "output_tokens": 7, "cost": 99}})");
  // Prices are per million tokens, input first: 1,000,000 input tokens at 0.042 cost 0.042, and 7
  // output tokens at 0.0 add nothing. The payload's own cost of 99 is not used.
  auto response = parse_common_answer("reroziva", payload, PricePair{0.042, 0.0});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->model, "jev-7");
  EXPECT_EQ(response->answers.at("a"), Answer::make_noul(1));
  EXPECT_EQ(response->answers.at("b"), Answer::make_choice("x", {{"x", 0.75}, {"y", 0.25}}, 0.5));
  EXPECT_EQ(response->answers.at("c").kind, Answer::Kind::Score);
  // Three levels again, so 1.5 / 2 = 0.75; a score may fall between two levels.
  EXPECT_DOUBLE_EQ(*score_fraction(response->answers.at("c")), 0.75);
  EXPECT_EQ(response->answers.at("d"), Answer::make_box({1, 2, 3.5, 4}, 0.9));
  EXPECT_EQ(response->answers.at("e"), Answer::refusal());
  // The sixth entry is "unasked". The parser is given no list of questions, so it keeps every
  // well-formed answer, and matching answers to questions is left to the caller.
  EXPECT_EQ(response->answers.size(), 6u);
  EXPECT_EQ(response->input_tokens, 1000000u);
  EXPECT_EQ(response->output_tokens, 7u);
  EXPECT_DOUBLE_EQ(*response->cost, 0.042);
  // Without a price the cost stays empty, even though the payload reports one.
  EXPECT_FALSE(parse_common_answer("reroziva", payload, std::nullopt)->cost);
}

TEST(CommonFormatTest, RefusesPayloadsOutsideTheShape) {
  // Members are checked in the order model, answers, input_tokens, output_tokens, and the first
  // failure is reported: a payload with only a model complains about answers, not usage. A member
  // of the wrong type can count as missing, as with model 5. Token counts must be non-negative
  // JSON integers, so both 12.0 and -1 are refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"([1])", "payload is missing model"},
      {R"({"model": 5, "answers": {}})", "payload is missing model"},
      {R"({"model": "m"})", "payload is missing answers"},
      {R"({"model": "m", "answers": []})", "answers did not match the Jev shape: invalid type: sequence, expected a map"},
      {R"({"model": "m", "answers": {"a": {"type": "predicate", "probability": 1}}})",
       "answers did not match the Jev shape: unknown variant `predicate`, expected one of `noul`, `choice`, `score`, "
       "`box`, `refusal`"},
      {R"({"model": "m", "answers": {"a": {"type": "choice", "choice": "x", "probabilities": {}}}})",
       "answers did not match the Jev shape: missing field `confidence`"},
      {R"({"model": "m", "answers": {"a": {"type": "noul", "noul": "high"}}})",
       "answers did not match the Jev shape: invalid type: string \"high\", expected f64"},
      {R"({"model": "m", "answers": {"a": {"noul": 1}}})", "answers did not match the Jev shape: missing field `type`"},
      {R"({"model": "m", "answers": {}, "usage": {"input_tokens": 12.0, "output_tokens": 1}})",
       "usage is missing input_tokens"},
      {R"({"model": "m", "answers": {}, "usage": {"input_tokens": -1, "output_tokens": 1}})",
       "usage is missing input_tokens"},
      {R"({"model": "m", "answers": {}, "usage": {"input_tokens": 1}})", "usage is missing output_tokens"},
      {R"({"model": "m", "answers": {}})", "usage is missing input_tokens"},
  };
  for (const auto& [payload, message] : cases) {
    // No price is passed, yet the usage rows still fail: token counts are required whether or not
    // a cost can be worked out.
    auto response = parse_common_answer("ollama", Json::parse(payload), std::nullopt);
    ASSERT_FALSE(response) << payload;
    EXPECT_EQ(response.error(), EvaluationError::invalid_response("ollama", message)) << payload;
  }
}

TEST(CommonFormatTest, EmptyAnswersCostNothing) {
  // An empty answers object is valid, and zero tokens at a known price cost 0.0. That differs from
  // an empty cost, which means that no price was known.
  auto response = parse_common_answer(
      "x", Json::parse(R"({"model":"m","answers":{},"usage":{"input_tokens":0,"output_tokens":0}})"), PricePair{1, 1});
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->answers.empty());
  EXPECT_EQ(response->cost, 0.0);
}

}  // namespace
}  // namespace lumolib::evaluation
