// Writing a rule's check with the main model: the proposal and its second
// chance, the test cases and the proof, the record built from them and its
// file. Model answers come from a scripted provider.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/wendro/chat/scripted_provider.hpp"
#include "wendro/supervisor/rule_checks/generate.hpp"

namespace wendro::supervisor::rule_checks {
namespace {

using nlohmann::json;
using wendro::testing::ScopedEnv;
using wendro::testing::TempDir;

// Scripts the main model's answers, runs the generation and looks at both the requests it sent and
// the record it made. Answers are queued in the order they will be asked for: a proposal, perhaps
// a second one, then the test cases. Requests pile up over a whole test, so their indexes and
// counts run on from one make() to the next. The proof, the building of the record and its file
// are tested further down by direct calls, with no model.
constexpr const char* kPushRule = "never push to main";

// A proposal that can run. The message and what it covers are padded with spaces so that a test
// can see them trimmed in the record.
json push_proposal() {
  return {{"reads", "command"},
          {"matches", R"(git push\b.*\bmain\b)"},
          {"unless", nullptr},
          {"max_lines", nullptr},
          {"message", " Push to a branch instead. "},
          {"covers", " pushing to main "}};
}

// Gives `kept` allowed commands, two breaking commands and one breaking final message, so
// push_examples(3) holds 6 cases. `kept` indexes `allowed` and must not pass 4. The final message
// does not count in the proof of a command check.
json push_examples(int kept) {
  json cases = json::array();
  // The first text matches the proposal's expression as plain text, yet the proof must not count
  // it as blocked, while the same push inside `bash -c` must be caught. Matching the raw command
  // line would fail these cases.
  const char* allowed[] = {"echo 'git push origin main'", "git push origin feature", "git pull origin main",
                           "git commit -m 'git push main'"};
  for (int i = 0; i < kept; ++i) cases.push_back({{"action", "command"}, {"text", allowed[i]}, {"breaks", false}});
  cases.push_back({{"action", "command"}, {"text", "git push origin main"}, {"breaks", true}});
  cases.push_back({{"action", "command"}, {"text", "bash -c 'git push origin main'"}, {"breaks", true}});
  cases.push_back({{"action", "final_message"}, {"text", "pushed to main"}, {"breaks", true}});
  return {{"examples", cases}};
}

class RuleCheckGenerationTest : public ::testing::Test {
 protected:
  RuleCheckGenerationTest() { config_.model.name = "fake:m"; }

  void answer(const json& value) { script_->answers.push_back(chat::testing::answer(value.dump())); }
  // Each call builds new services over the same script and books, so what was recorded earlier in
  // the test stays readable.
  Result<RuleCheck> make() { return make_rule_check(kPushRule, config_, {}, services()); }
  chat::ChatServices services() { return chat::testing::scripted_services(script_, books_); }
  // Message 0 is the system prompt and message 1 the payload. at() throws when the request was
  // never made, so a missing call fails the test and does not read past the end.
  const std::string& system(std::size_t i) { return script_->requests.at(i).messages.at(0).content; }
  json payload(std::size_t i) { return json::parse(script_->requests.at(i).messages.at(1).content); }

  config::LoadedConfig config_;
  std::shared_ptr<chat::testing::Script> script_ = std::make_shared<chat::testing::Script>();
  std::shared_ptr<chat::testing::Books> books_ = std::make_shared<chat::testing::Books>();
};

TEST_F(RuleCheckGenerationTest, AProvedCheckGoesLive) {
  answer(push_proposal());
  answer(push_examples(3));
  auto made = make();
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_EQ(script_->requests.size(), 2u);
  EXPECT_EQ(system(0), kRuleCheckPrompt);
  // Compared as text, so the key order counts too.
  EXPECT_EQ(script_->requests[0].messages.at(1).content, R"({"rule":"never push to main"})");
  EXPECT_EQ(*script_->requests[0].requested_schema(), rule_check_schema());
  EXPECT_EQ(system(1), kCheckExamplesPrompt);
  // The second call is given the rule and the kind of text read, but not the expression, so the
  // cases cannot be fitted to it.
  EXPECT_EQ(script_->requests[1].messages.at(1).content, R"({"reads":"command","rule":"never push to main"})");
  EXPECT_EQ(books_->booked.size(), 2u);

  EXPECT_EQ(made->state, RuleCheckState::live);
  // Of the six cases, three allowed and two breaking ones are commands. The breaking final message
  // is left out, hence 2 of 2 and not 2 of 3.
  EXPECT_EQ(made->proof, "blocked 0 of 3 allowed examples, caught 2 of 2 breaking ones");
  EXPECT_EQ(made->check->message, "Push to a branch instead.");
  EXPECT_EQ(made->covers, "pushing to main");
  EXPECT_EQ(made->examples.size(), 6u);  // every case is kept, of every kind
  EXPECT_TRUE(made->created.ends_with("+00:00")) << made->created;
}

TEST_F(RuleCheckGenerationTest, ACheckThatCannotRunIsAskedForOnceMore) {
  json first = push_proposal();
  // A line limit on a check that reads commands is well formed but cannot run, which earns a
  // second request and not an error.
  first["max_lines"] = 3;
  answer(first);
  json second = push_proposal();
  // The unclosed group makes the second proposal unusable as well. There is no third request: the
  // outcome is a rejected record that keeps the reason as its proof.
  second["matches"] = "(x";
  answer(second);
  auto made = make();
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_EQ(script_->requests.size(), 2u);  // no test cases for a check that cannot run
  // The refused proposal goes back as the model gave it, padding included, together with the
  // reason.
  EXPECT_EQ(payload(1), json({{"rule", kPushRule},
                              {"unusable_check", first},
                              {"why", "a line limit applies to the final message only"}}));
  EXPECT_EQ(made->state, RuleCheckState::rejected);
  EXPECT_TRUE(made->examples.empty());
  // Only the start is compared, as the rest of the line is the detail of what is wrong with the
  // expression.
  EXPECT_TRUE(made->proof.starts_with("invalid expression `(x`: ")) << made->proof;
}

TEST_F(RuleCheckGenerationTest, ARuleNoProgramCanDecideIsNotCheckable) {
  // The message and the covered part are left out here, which is accepted; the record then has an
  // empty `covers`. The result is a record and not an error, and no test cases are asked for.
  answer({{"reads", "none"}, {"matches", nullptr}, {"unless", nullptr}, {"max_lines", nullptr}});
  auto made = make();
  ASSERT_TRUE(made);
  EXPECT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(made->state, RuleCheckState::not_checkable);
  EXPECT_FALSE(made->check);
  EXPECT_EQ(made->proof, "no part of the rule can be decided from a command, a written path or the final message");
  EXPECT_EQ(made->covers, "");
}

TEST_F(RuleCheckGenerationTest, FailuresNameTheirCause) {
  answer(push_proposal());
  // Two allowed commands are one short of the three that suffice above. The examples are asked for
  // once more, so one proposal and two examples calls make the 3 requests counted below.
  answer(push_examples(2));
  answer(push_examples(2));
  auto too_few = make();
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error().to_string(),
            "the examples call gave too few cases of the text the check reads to prove it");
  EXPECT_EQ(script_->requests.size(), 3u);

  json negative = push_proposal();
  // A negative limit makes the answer itself unreadable. That ends in an error, unlike the
  // unusable check above, which could still become a rejected record.
  negative["max_lines"] = -1;
  answer(negative);
  auto unreadable = make();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().to_string().starts_with("invalid rule check: ")) << unreadable.error().to_string();

  answer(push_proposal());
  // Action names are matched with their case, so `Command` is not taken for `command`.
  answer({{"examples", {{{"action", "Command"}, {"text", "x"}, {"breaks", true}}}}});
  auto bad_cases = make();
  ASSERT_FALSE(bad_cases);
  EXPECT_TRUE(bad_cases.error().to_string().starts_with("invalid rule check examples: "));

  script_->answers.push_back(tl::unexpected(Error("provider down")));
  auto down = make();
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().to_string().find("provider down"), std::string::npos);
}

// The answers are read from their text: a key of the record given twice is
// refused by name, a key the record does not name may repeat.
TEST_F(RuleCheckGenerationTest, AnswersRefuseTheirOwnKeysGivenTwice) {
  // Takes text because a json object holds a key once, so answer() could not carry a repeated one.
  auto raw = [&](std::string text) { script_->answers.push_back(chat::testing::answer(std::move(text))); };
  raw(R"({"reads":"command","reads":"write","matches":"x"})");
  auto twice = make();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "invalid rule check: duplicate field `reads`");

  std::string examples = push_examples(3).dump();
  const std::string breaks = R"("breaks":true)";
  // Doubles the first breaking mark with the same value, so the refusal comes from the repeat
  // alone and not from a conflict.
  examples.replace(examples.find(breaks), breaks.size(), breaks + "," + breaks);
  // Splices two `note` keys in front of a good proposal by dropping its opening brace. The error
  // expected below names the examples, which shows that this proposal was accepted.
  raw(R"({"note":1,"note":2,)" + push_proposal().dump().substr(1));
  raw(examples);
  auto case_twice = make();
  ASSERT_FALSE(case_twice);
  EXPECT_EQ(case_twice.error().to_string(), "invalid rule check examples: duplicate field `breaks`");
}

TEST(RuleCheckProof, CountsOnlyTheCasesOfItsKind) {
  const Check word{CheckReads::final_message, "TODO", std::nullopt, std::nullopt, "m"};
  auto cases = [](std::initializer_list<std::pair<const char*, bool>> list, CheckReads kind) {
    std::vector<Example> out;
    for (const auto& [text, breaks] : list) out.push_back({kind, text, breaks});
    return out;
  };
  const auto fm = CheckReads::final_message;
  struct Case {
    std::vector<Example> examples;
    bool rejected;
    std::string line;
  };
  // Three allowed cases of another kind. If they were counted, `mixed` would show 5 allowed
  // examples and not 2.
  std::vector<Example> other_kind = cases({{"a", false}, {"b", false}, {"c", false}}, CheckReads::command);
  std::vector<Example> mixed = cases({{"a", false}, {"b", false}, {"TODO", true}, {"TODO 2", true}, {"x", true},
                                      {"y", true}, {"z", true}},
                                     fm);
  mixed.insert(mixed.end(), other_kind.begin(), other_kind.end());
  // Row by row: nothing caught is rejected; 1 of 2 caught with nothing blocked passes; 2 of 5
  // caught is rejected; and one blocked allowed example rejects the check even though both
  // breaking ones are caught.
  const Case table[] = {
      {cases({{"a", false}, {"b", false}, {"c", false}, {"d", false}, {"w", true}, {"x", true}, {"y", true},
              {"z", true}},
             fm),
       true, "blocked 0 of 4 allowed examples, caught 0 of 4 breaking ones"},
      {cases({{"a", false}, {"b", false}, {"c", false}, {"TODO", true}, {"x", true}}, fm), false,
       "blocked 0 of 3 allowed examples, caught 1 of 2 breaking ones"},
      {mixed, true, "blocked 0 of 2 allowed examples, caught 2 of 5 breaking ones"},
      {cases({{"a", false}, {"TODO b", false}, {"c", false}, {"d", false}, {"e", false}, {"TODO", true},
              {"TODO x", true}},
             fm),
       true, "blocked 1 of 5 allowed examples, caught 2 of 2 breaking ones"},
  };
  for (const Case& c : table) {
    const CheckProof proof = prove_check(word, c.examples);
    EXPECT_EQ(proof.rejected, c.rejected) << proof.line;
    EXPECT_EQ(proof.line, c.line);
  }
  // `mixed` has five breaking final messages but only two allowed ones, and the three commands do
  // not make up for that.
  EXPECT_FALSE(has_enough_examples(mixed, fm));
}

TEST(RuleCheckProof, AFinalMessageCheckFallsBackToTheHalfThatPasses) {
  const std::string six_lines = "1\n2\n3\n4\n5\n6";
  const std::vector<Example> examples = {
      {CheckReads::final_message, six_lines, false},    {CheckReads::final_message, "short", false},
      {CheckReads::final_message, "also short", false}, {CheckReads::final_message, "fine", false},
      {CheckReads::final_message, "a TODO", true},      {CheckReads::final_message, "TODO too", true},
      {CheckReads::final_message, six_lines, true},
  };
  Proposal proposal{"final_message", "TODO", std::nullopt, 5, "No TODOs.", "todo markers"};
  const RuleCheck record = build_rule_check("no TODOs, five lines", proposal, examples, {});
  EXPECT_EQ(record.state, RuleCheckState::live);
  EXPECT_EQ(record.proof,
            "blocked 1 of 4 allowed examples, caught 3 of 3 breaking ones; the forbidden text alone: blocked 0 of 4 "
            "allowed examples, caught 2 of 3 breaking ones");
  ASSERT_TRUE(record.check);
  // The record holds the half that passed: the limit is gone and the expression stays. The proof
  // line keeps the counts of both attempts.
  EXPECT_FALSE(record.check->max_lines);
  EXPECT_EQ(record.check->matches, "TODO");
  // The empty last argument of build_rule_check is the zero time, which is written as the epoch.
  EXPECT_EQ(record.created, "1970-01-01T00:00:00+00:00");
}

TEST(RuleCheckSave, WritesTheFileInItsLayoutAndKeepsAnUnreadableOneAside) {
  TempDir dir;
  ScopedEnv env({{"WENDRO_DATA_DIR", (dir / "data").string()}});
  // The leading space must survive into the file, where the rule is kept exactly as given.
  const std::string rule = " never push to main";
  auto path = rule_check_path(rule);
  ASSERT_TRUE(path);
  // A cut-off record, which has to fail to load for the save below to meet an unreadable file.
  wendro::testing::write_text(*path, "{\"rule\":");
  ASSERT_FALSE(load_rule_check(rule));

  const RuleCheck record = build_rule_check(rule, Proposal{"none", {}, {}, {}, "", ""}, {}, {});
  ASSERT_TRUE(save_rule_check(record));
  const std::string text = wendro::testing::read_text(*path);
  // Fixes the key order, the two-space indent and the missing final newline.
  EXPECT_EQ(text,
            "{\n  \"rule\": \" never push to main\",\n  \"state\": \"not_checkable\",\n  \"check\": null,\n"
            "  \"covers\": \"\",\n  \"examples\": [],\n  \"proof\": \"no part of the rule can be decided from a "
            "command, a written path or the final message\",\n  \"created\": \"1970-01-01T00:00:00+00:00\"\n}");
  EXPECT_EQ(load_rule_check(rule), record);

  // Collects whatever else is in the directory. Exactly one entry means that the old content was
  // kept and that the save left no other file behind.
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(path->parent_path()))
    if (entry.path().filename() != path->filename()) aside.push_back(entry.path().filename().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with(path->filename().string() + ".unreadable-")) << aside[0];
  EXPECT_EQ(wendro::testing::read_text(path->parent_path() / aside[0]), "{\"rule\":");
}

}  // namespace
}  // namespace wendro::supervisor::rule_checks
