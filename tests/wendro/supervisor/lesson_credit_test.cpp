// The lesson-credit judgement in process: the evidence offered, the strict
// reading of the answer, the credit rule, and when the model is asked, with a
// scripted main model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/wendro/chat/scripted_provider.hpp"
#include "wendro/supervisor/learning/credit.hpp"

namespace wendro::supervisor::learning {
namespace {

using nlohmann::json;

CreditInput two_lessons() {
  CreditInput input;
  input.request = "fix the build";
  input.answers = "I ran the linters.\n\nDone.";
  input.calls = {{"bash", "make lint", false}};
  input.lessons = {{"M1", "Run the linters first"}, {"M2", "Use tabs"}};
  return input;
}

TEST(LessonCredit, EvidenceKeepsTheFirst12ParagraphsAndTheLast30Calls) {
  CreditInput input = two_lessons();
  input.answers.clear();
  for (int i = 0; i < 15; ++i) input.answers += "  paragraph " + std::to_string(i) + "  \n\n\n\n";
  input.calls.clear();
  for (int i = 0; i < 40; ++i) input.calls.push_back({"t" + std::to_string(i), std::string(300, 'x'), i % 2 == 0});
  const json evidence = credit_state(input).at("evidence");
  ASSERT_EQ(evidence.size(), 42u);
  EXPECT_EQ(evidence[0], (json{{"id", "answer:0"}, {"text", "paragraph 0"}}));
  EXPECT_EQ(evidence[11].at("id"), "answer:11");
  EXPECT_EQ(evidence[11].at("text"), "paragraph 11");
  EXPECT_EQ(evidence[12], (json{{"arguments", std::string(200, 'x')},
                               {"changed_state", true},
                               {"id", "action:0"},
                               {"tool", "t10"}}));
  EXPECT_EQ(evidence[41].at("id"), "action:29");
  EXPECT_EQ(evidence[41].at("tool"), "t39");

  const json schema = credit_answer_schema(input);
  const json& item = schema.at("properties").at("credits").at("items");
  EXPECT_EQ(item.at("properties").at("id").at("enum"), (json{"M1", "M2"}));
  EXPECT_EQ(item.at("properties").at("evidence").at("enum")[0], "");
  EXPECT_EQ(item.at("properties").at("evidence").at("enum").size(), 43u);
  EXPECT_EQ(schema.at("additionalProperties"), false);
}

TEST(LessonCredit, AnswersAreReadStrictly) {
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"credits":[{"id":"M1","evidence":"answer:0","needed":"yes"}]})", true},
      {R"([[["M1","answer:0","yes"]]])", true},
      {R"({"credits":[["M1","answer:0"]]})", false},
      {R"({"credits":[{"id":"M1","evidence":"answer:0","needed":"yes","why":"x"}]})", false},
      {R"({"credits":[{"id":"M1","evidence":"answer:0"}]})", false},
      {R"({"credits":[{"id":"M1","id":"M2","evidence":"answer:0","needed":"yes"}]})", false},
      {R"({"credits":[],"extra":1})", false},
      {R"({"credits":{}})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_credit_response_text(c.text).has_value(), c.reads) << c.text;
    if (json::accept(c.text) && std::string_view(c.text).find("\"id\":\"M2\"") == std::string_view::npos) {
      EXPECT_EQ(read_credit_response(json::parse(c.text)).has_value(), c.reads) << c.text;
    }
  }
}

TEST(LessonCredit, OnlyShownLessonsWithRealEvidenceAndYesAreCredited) {
  const CreditInput input = two_lessons();
  const CreditResponse response{{{"M1", "answer:0", "yes"},
                                 {"M1", "action:0", "yes"},
                                 {"M2", "answer:1", "Yes"},
                                 {"M2", "", "yes"},
                                 {"M3", "answer:0", "yes"},
                                 {"M2", "answer:9", "yes"}}};
  EXPECT_EQ(credited_ids(input, response), (std::set<std::string, std::less<>>{"M1"}));
}

class LessonCreditCall : public ::testing::Test {
 protected:
  std::shared_ptr<chat::testing::Script> script = std::make_shared<chat::testing::Script>();
  std::shared_ptr<chat::testing::Books> books = std::make_shared<chat::testing::Books>();
  chat::ChatServices services = chat::testing::scripted_services(script, books);
  config::LoadedConfig config = [] {
    config::LoadedConfig c;
    c.model.name = "fake:m";
    return c;
  }();
};

TEST_F(LessonCreditCall, AsksOnceWithTheStateAndSchema) {
  script->answers.push_back(chat::testing::answer(R"({"credits":[{"id":"M1","evidence":"action:0","needed":"yes"}]})"));
  EXPECT_EQ(credit_shown_lessons(two_lessons(), config, &services), (std::set<std::string, std::less<>>{"M1"}));
  ASSERT_EQ(script->requests.size(), 1u);
  const auto& request = script->requests[0];
  EXPECT_EQ(request.messages.at(0).content, credit_system_text());
  EXPECT_EQ(request.messages.at(1).content, credit_state(two_lessons()).dump());
  ASSERT_TRUE(request.response_format);
  EXPECT_EQ(request.response_format->schema, credit_answer_schema(two_lessons()));
  ASSERT_EQ(books->booked.size(), 1u);
  EXPECT_EQ(books->booked[0].label, "recall");

  script->answers.push_back(chat::testing::answer(R"({"credits":[{"id":"M9","evidence":"action:0","needed":"yes"}]})"));
  EXPECT_TRUE(credit_shown_lessons(two_lessons(), config, &services).empty());
  script->answers.push_back(chat::testing::answer(R"({"credits":[],"note":"x"})"));
  EXPECT_TRUE(credit_shown_lessons(two_lessons(), config, &services).empty());
}

TEST_F(LessonCreditCall, NoLessonOrNoEvidenceAsksNothing) {
  CreditInput input = two_lessons();
  input.lessons.clear();
  EXPECT_TRUE(credit_shown_lessons(input, config, &services).empty());
  input = two_lessons();
  input.answers = " \n\n ";
  input.calls.clear();
  EXPECT_TRUE(credit_shown_lessons(input, config, &services).empty());
  EXPECT_TRUE(script->requests.empty());
}

}  // namespace
}  // namespace wendro::supervisor::learning
