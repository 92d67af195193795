// The specialist brief: written by the main model once per standing context,
// stored empty after a failure, cut to its token limit.
#include <gtest/gtest.h>

#include "tests/support/messages.hpp"

#include <nlohmann/json.hpp>

#include "tests/wendro/chat/scripted_provider.hpp"
#include "wendro/core/siphash.hpp"
#include "wendro/supervisor/specialist_brief.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor {
namespace {

using wendro::testing::text_message;

class SpecialistBriefTest : public ::testing::Test {
 protected:
  SpecialistBriefTest() { config_.model.name = "fake:m"; }
  void refresh() {
    refresh_specialist_brief(messages_, brief_, config_, std::nullopt, chat::testing::scripted_services(script_, books_));
  }
  config::LoadedConfig config_;
  std::vector<record::Message> messages_{text_message("system", "You review migrations."), text_message("user", "go")};
  record::Lenient<record::SpecialistBrief> brief_;
  std::shared_ptr<chat::testing::Script> script_ = std::make_shared<chat::testing::Script>();
  std::shared_ptr<chat::testing::Books> books_ = std::make_shared<chat::testing::Books>();
};

TEST_F(SpecialistBriefTest, WrittenOnceForAStandingContext) {
  script_->answers.push_back(chat::testing::answer("  Checks SQL.  "));
  refresh();
  ASSERT_EQ(script_->requests.size(), 1u);
  const auto& request = script_->requests[0];
  EXPECT_EQ(request.messages.at(0).content, kSpecialistBriefPrompt);
  EXPECT_EQ(nlohmann::json::parse(request.messages.at(1).content),
            nlohmann::json({{"specialist_context", "You review migrations."}}));
  ASSERT_TRUE(brief_);
  EXPECT_EQ(brief_->text, "Checks SQL.");
  EXPECT_EQ(brief_->source, siphash::hash13(std::string("You review migrations.") + '\xFF'));
  EXPECT_EQ(books_->booked.at(0).label, "condense");

  messages_.push_back(text_message("assistant", "later work"));  // not standing context
  refresh();
  EXPECT_EQ(script_->requests.size(), 1u);

  messages_.push_back(text_message("user", "<instructions>\nuse psql\n</instructions>"));
  script_->answers.push_back(chat::testing::answer("Checks SQL with psql."));
  refresh();
  EXPECT_EQ(script_->requests.size(), 2u);
  EXPECT_EQ(brief_->text, "Checks SQL with psql.");
}

TEST_F(SpecialistBriefTest, AFailureStoresTheEmptyBriefAndIsNotAskedAgain) {
  script_->answers.push_back(tl::unexpected(Error("provider down")));
  refresh();
  ASSERT_TRUE(brief_);
  EXPECT_EQ(brief_->text, "");
  EXPECT_NE(brief_->source, 0u);
  refresh();
  EXPECT_EQ(script_->requests.size(), 1u);
}

TEST_F(SpecialistBriefTest, ALongAnswerIsCutAndNoStandingContextMeansNoBrief) {
  std::string long_answer;
  for (int i = 0; i < 1000; ++i) long_answer += "word ";
  script_->answers.push_back(chat::testing::answer(long_answer));
  refresh();
  ASSERT_TRUE(brief_);
  EXPECT_EQ(tokens::count_tokens(brief_->text), kBriefTokens);

  messages_ = {text_message("user", "just a request")};
  refresh();
  EXPECT_FALSE(brief_);
  EXPECT_EQ(script_->requests.size(), 1u);
}

}  // namespace
}  // namespace wendro::supervisor
