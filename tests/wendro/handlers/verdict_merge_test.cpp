// The verdict merge of one tool call: a tripped rule check denies only when
// the authorizer confirms a veto, and then with the rule's own text.
#include <gtest/gtest.h>

#include "wendro/handlers/tool_before.hpp"

namespace wendro::handlers {
namespace {

// A check's id and the text it denies with; merge_call_verdicts hands on the second part as the
// message.
const std::pair<std::string, std::string> kTrippedRule = {
    "rule-check:abc", "The user's rule \"never push to main\" forbids this call. Push to a branch instead."};
const std::pair<std::string, std::string> kGuard = {"no-push", "Pushes go through review."};

TEST(VerdictMerge, ATrippedRuleDeniesOnlyWithAConfirmedVeto) {
  struct Case {
    const char* what;
    CallVerdicts verdicts;
    std::optional<CallDenial::From> from;
    std::string message;
  };
  // The verdicts are listed as guard, tripped rule, date of the rule, veto, overridden guards. A
  // guard denies on its own and comes first unless its name is in the last list; then a veto
  // denies, with the rule's text if one tripped and else with its own. A tripped rule without a
  // veto lets the call through.
  const Case cases[] = {
      {"tripped, no veto", {std::nullopt, kTrippedRule, std::nullopt, std::nullopt, {}}, std::nullopt, ""},
      {"tripped, veto", {std::nullopt, kTrippedRule, std::nullopt, "[authorizer] no", {}},
       CallDenial::From::rule, kTrippedRule.second},
      {"tripped, veto, dated",
       {std::nullopt, kTrippedRule, "2026-03-01", "[authorizer] no", {}},
       CallDenial::From::rule, kTrippedRule.second + " The user gave this rule on 2026-03-01."},
      {"veto alone", {std::nullopt, std::nullopt, std::nullopt, "[authorizer] no", {}}, CallDenial::From::authorizer,
       "[authorizer] no"},
      {"guard first", {kGuard, kTrippedRule, std::nullopt, "[authorizer] no", {}}, CallDenial::From::guard,
       kGuard.second},
      {"guard overridden", {kGuard, kTrippedRule, std::nullopt, std::nullopt, {"no-push"}}, std::nullopt, ""},
      {"guard overridden, veto", {kGuard, kTrippedRule, std::nullopt, "[authorizer] no", {"no-push"}},
       CallDenial::From::rule, kTrippedRule.second},
      {"nothing found", {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto denial = merge_call_verdicts(c.verdicts);
    ASSERT_EQ(denial.has_value(), c.from.has_value()) << c.what;
    // Where no denial is expected there is nothing to read through denial-> below.
    if (!denial) continue;
    EXPECT_EQ(denial->from, *c.from) << c.what;
    EXPECT_EQ(denial->message, c.message) << c.what;
  }
}

// The tripped-check line prints the call's name and id and the veto's reason,
// all from outside: no control character of theirs reaches the terminal.
TEST(VerdictMerge, TrippedCheckLineReplacesControlCharacters) {
  hooks::ToolCall call;
  call.tool = "bash\x1b[2J";
  call.id = "c1\nforged line";
  struct Case {
    std::optional<std::string> veto;
    bool no_conflict;
    std::string line;
  };
  // The literal is split before "forged" because a hex escape takes in all hex digits that follow,
  // and f is one. The three bytes are U+FFFD in UTF-8, which stands in for a control character.
  const std::string head = "Rule check tripped on bash\xef\xbf\xbd[2J (c1\xef\xbf\xbd" "forged line)";
  // One replacement per character: \r and \x07 give two. Without a veto, no_conflict picks between
  // the last two lines.
  const Case cases[] = {
      {"[authorizer] no\r\x07", false, head + " and stands: [authorizer] no\xef\xbf\xbd\xef\xbf\xbd"},
      {std::nullopt, true, head + "; the screen or the judge found no conflict"},
      {std::nullopt, false, head + "; no veto was confirmed, so the call goes through"},
  };
  for (const Case& c : cases) EXPECT_EQ(tripped_rule_check_line(call, c.veto, c.no_conflict), c.line);
}

}  // namespace
}  // namespace wendro::handlers
