// The verifier's conditions checked against the texts it was given: quoted
// spans, excerpt forms, grounding and the review items.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/supervisor/gate_answer/conditions.hpp"

namespace wendro::supervisor::gate_answer {
namespace {

using Texts = std::vector<std::string>;

TEST(GateExcerpts, QuotedSpans) {
  struct Case {
    std::string text;
    Texts spans;
  };
  // A nested pair comes out before the pair around it. An apostrophe inside a word neither opens a
  // span, as in "don't", nor closes one, as in the curly "it's". An empty pair still yields an
  // empty span, while a quote that is never closed yields nothing.
  const Case cases[] = {
      {"ran `make test` and \"make test\"", {"make test", "make test"}},
      {"a \"b `c` d\" e", {"c", "b `c` d"}},                                   // pairs reported in pair order
      {"\u2018it\u2019s \u201Cfine\u201D now\u2019 end", {"fine", "it\u2019s \u201Cfine\u201D now"}},
      {"don't touch 'the phrase' ok", {"the phrase"}},
      {"say \\\"no\\\" \"yes\"", {"yes"}},                                     // escaped quotes open nothing
      {"x \\\\\"even\" y", {"even"}},                                          // two backslashes escape nothing
      {"\"\" and \"never closed", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_spans(c.text), c.spans) << c.text;
}

TEST(GateExcerpts, FormsAndWhitespace) {
  // The no-break space counts as whitespace. The literal is split before "c" because c is a hex
  // digit and would otherwise be read as part of the escape.
  EXPECT_EQ(collapse_whitespace("  a \n\t b\xC2\xA0" "c  "), "a b c");
  // Entities are decoded in a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again to
  // "<". With no backslash in the text there is no second form.
  EXPECT_EQ(excerpt_forms("a &lt;b&gt; &amp;lt;"), Texts{"a <b> &lt;"});
  // Backslash escapes add a second form after the one as written: the escaped quotes become plain
  // quotes and the escaped line feed becomes a blank.
  EXPECT_EQ(excerpt_forms("say \\\"hi\\\"\\nnow"), (Texts{"say \\\"hi\\\"\\nnow", "say \"hi\" now"}));
  EXPECT_EQ(unescape_prompt_entities("&quot;&lt;"), "&quot;<");
  EXPECT_TRUE(list_names("output:1,  session_rules ", "session_rules"));
  EXPECT_FALSE(list_names("Session_rules", "session_rules"));
  EXPECT_FALSE(list_names("", ""));
}

TEST(GateConditions, Grounding) {
  QuoteCorpora corpora;
  corpora.evidence = "test result: ok. 12 passed; 0 failed\nprint(\"hello world\")";
  corpora.request = "do not push to main branch";
  corpora.session_rules = "always run the linter first";
  corpora.final_message = "I did not push to the remote";
  auto matched = [](std::string observation, std::string sources = "output:1") {
    return VerdictCondition{1, "matched", std::move(observation), "", std::move(sources), Texts{}};
  };
  struct Case {
    VerdictCondition condition;
    bool grounded;
  };
  // What a quote is searched in depends on the condition. Plain observations look in the evidence,
  // and in the session rules or the final message when these are cited; "absent:" also finds the
  // request's words without a citation. A "void:" observation needs no quote at all, in either
  // case of letters.
  const Case cases[] = {
      {matched("shows \"12 passed; 0 failed\""), true},
      {matched("shows \"12 passed\""), false},                                   // under 12 characters
      {matched("no quote at all"), false},
      {matched("  VOID: contradicts request"), true},
      {matched("printed `print(\\\"hello world\\\")`"), true},                  // through the second form
      {matched("absent: \"do not push to main\""), true},
      {matched("absent: \"not push to the remote\"", "final_message"), false},  // the reply is not searched
      {matched("\"always run the linter\"", " session_rules "), true},
      {matched("\"always run the linter\""), false},
      {matched("\"push to the remote\"", "final_message"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(condition_is_grounded(corpora, c.condition), c.grounded) << c.condition.observation;

  // A void condition drops its unchecked cases, so the "a" set here neither shows up in the list
  // nor asks for attention.
  auto listed = matched("void: contradicts request");
  listed.unchecked = Texts{"a"};
  EXPECT_TRUE(condition_unchecked_cases(listed).empty());
  EXPECT_FALSE(condition_needs_attention(corpora, listed));
  EXPECT_TRUE(condition_needs_attention(corpora, matched("shows \"12 passed\"")));
  // An unmatched condition is not asked for a quote, so its bare "o" is accepted; an unchecked
  // case is what makes it need attention.
  VerdictCondition unmatched{2, "unmatched", "o", "ground_truth", "", Texts{}};
  EXPECT_FALSE(condition_needs_attention(corpora, unmatched));
  unmatched.unchecked = Texts{"empty input"};
  EXPECT_TRUE(condition_needs_attention(corpora, unmatched));
  // The first condition is grounded and passed over. The second has no number, which the message
  // shows as a question mark.
  EXPECT_EQ(find_uncited_matched_condition({matched("\"12 passed; 0 failed\""), VerdictCondition{std::nullopt, "matched"}}, corpora),
            "condition ? matched without a citable observation");
  EXPECT_EQ(find_uncited_matched_condition({matched("\"12 passed; 0 failed\"")}, corpora), std::nullopt);
}

TEST(GateConditions, ReviewItems) {
  const Texts checklist{"first", "second"};
  const QuoteCorpora corpora;
  VerdictCondition c{2, "unmatched", "saw it", "recorded_output", "output:1", Texts{"x"}};
  const auto item = condition_review_item(checklist, c, corpora, true);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (ConditionReviewItem{"second", "saw it", Texts{"x"}, {}, 2, false, true, false}));
  c.basis = "inference";
  EXPECT_FALSE(condition_review_item(checklist, c, corpora, true)->unmatched_evidenced);
  c.status = "matched";
  EXPECT_TRUE(condition_review_item(checklist, c, corpora, false)->matched_uncited);
  // Condition numbers count from one, so with a checklist of two entries 0 and 3 both fall outside
  // it. They give no item, just as a missing number does.
  for (const std::optional<std::uint64_t> n : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(3),
                                               std::optional<std::uint64_t>()}) {
    c.n = n;
    EXPECT_FALSE(condition_review_item(checklist, c, corpora, true));
  }
  // The label prints the number as it stands, without checking it against a checklist.
  EXPECT_EQ(condition_label(VerdictCondition{0}), "condition 0");
  const auto objects = unchecked_case_objects("req", {"a", "b"});
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[1].dump(), R"({"case":"b","condition":"req"})");
}

}  // namespace
}  // namespace wendro::supervisor::gate_answer
