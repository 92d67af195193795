// The fold's pairing of tool results with their calls and the instruction
// text built from the decision model's judgements, within its budget.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/handlers/compact_fold.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;

// Puts all the calls given into one assistant message, so a single message can be the source of
// several results. The function value is passed through unchecked.
record::Message fold_call_message(const std::vector<std::pair<std::string, json>>& calls) {
  record::Message message;
  message.role = "assistant";
  json list = json::array();
  for (const auto& [id, function] : calls) list.push_back({{"id", id}, {"type", "function"}, {"function", function}});
  message.tool_calls = codec::JsonValue(list);
  return message;
}

record::Message fold_result_message(const std::string& id, std::string content) {
  record::Message message;
  message.role = "tool";
  message.tool_call_id = id;
  message.content = std::move(content);
  return message;
}

// The arguments are dumped to a string because the fold takes them as JSON text. An arguments
// value that is itself an object is refused as having no function arguments.
json fold_bash(const std::string& command) {
  return {{"name", "Bash"}, {"arguments", json({{"command", command}}).dump()}};
}

// The text tests vary only the id and the call; every candidate gets the same output and the same
// 300 tokens.
FoldCandidate fold_candidate(const std::string& id, json call) { return {id, std::move(call), "out", 300}; }

TEST(CompactFold, ResultsOfAtLeast200TokensArePairedWithTheirFirstCall) {
  // Each digit counts as one token here, so the string's length is its token count. The two
  // assertions below check that first, because the cases around the limit of 200 depend on it.
  const std::string at_200(200, '7');
  const std::string at_199(199, '7');
  ASSERT_EQ(supervisor::count_tokens_digits_apart(at_200), 200u);
  ASSERT_EQ(supervisor::count_tokens_digits_apart(at_199), 199u);
  const std::vector<record::Message> messages = {
      fold_call_message({{"c1", fold_bash("ls")}, {"c2", fold_bash("pwd")}, {"c3", fold_bash("cat a")}}),
      fold_result_message("c1", at_200),
      fold_result_message("c2", at_199),
      fold_result_message("c1", at_200),  // a second result of one call
      fold_result_message("c9", at_200),  // no call
      fold_result_message("c3", at_200 + "7"),
  };
  const auto candidates = fold_candidates(messages);
  // Five results leave two candidates. c2 is one token short, the second c1 result is skipped, and
  // c9 has no call to pair with. The order is that of the results.
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].call_id, "c1");
  EXPECT_EQ(candidates[0].tokens, 200u);
  EXPECT_EQ(candidates[0].call, fold_bash("ls"));
  EXPECT_EQ(candidates[1].call_id, "c3");
  EXPECT_EQ(candidates[1].tokens, 201u);
}

TEST(CompactFold, TheTextSortsResultsByTheJudgement) {
  // c2 has a command that is a number, so the line shows its file_path instead. c4's arguments are
  // an array, so their raw text is shown. In c3 the tab and the newline each become one space and
  // runs are not collapsed: a newline and two spaces give three spaces. c5 gets no judgement and
  // appears in neither list.
  const std::vector<FoldCandidate> candidates = {
      fold_candidate("c1", fold_bash("ls -la")),
      fold_candidate("c2", {{"name", "Read"}, {"arguments", R"({"file_path":"/a/b.txt","command":7})"}}),
      fold_candidate("c3", fold_bash("make\ttest\n  all")),
      fold_candidate("c4", {{"name", "Odd"}, {"arguments", R"([1,2])"}}),
      fold_candidate("c5", fold_bash("unjudged")),
  };
  // Low values mean no longer needed: 0.2 and 0.1 go to the first list. A judgement of exactly 0.5
  // already counts as still needed.
  auto result = fold_text(candidates, {{"c1", 0.2}, {"c2", 0.5}, {"c3", 0.1}, {"c4", 0.9}});
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->text,
            "Wendro checked the earlier tool results against the current task.\n"
            "These results are no longer needed. Do not copy their output into the summary; at most say in one line "
            "what the call was for:\n"
            "- c1 (Bash: ls -la)\n"
            "- c3 (Bash: make test   all)\n"
            "These results are still needed. Keep the details that the remaining work depends on, such as names, "
            "paths, error text and numbers:\n"
            "- c2 (Read: /a/b.txt)\n"
            "- c4 (Odd: [1,2])");
  EXPECT_EQ((*result)->dropped, 2u);

  // With no judgements the fold succeeds but holds no text, which a caller must tell apart from an
  // error.
  auto none = fold_text(candidates, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(CompactFold, AJudgedCallWithoutAUsableFunctionFailsTheFold) {
  const struct {
    json call;
    const char* message;
  } cases[] = {
      {json("Bash"), "Tool call c1 has no function name"},
      {{{"arguments", "{}"}}, "Tool call c1 has no function name"},
      {{{"name", "Bash"}}, "Tool call c1 has no function arguments"},
      {{{"name", "Bash"}, {"arguments", json::object()}}, "Tool call c1 has no function arguments"},
      {{{"name", "Bash"}, {"arguments", "{nope"}}, "Tool call c1 has invalid function arguments"},
  };
  for (const auto& c : cases) {
    auto result = fold_text({fold_candidate("c1", c.call)}, {{"c1", 0.1}});
    ASSERT_FALSE(result) << c.call.dump();
    EXPECT_EQ(result.error().outermost(), c.message);
  }
  // An unjudged bad call is never looked at.
  auto result = fold_text({fold_candidate("c1", json("Bash"))}, {});
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

TEST(CompactFold, TheMainArgumentIsCutTo80Characters) {
  // No argument is recognised here, so the raw JSON text is shown. It has 10 + 100 + 2 = 112
  // characters, and the cut keeps the 10 opening ones and 70 of the x's.
  const std::string raw = R"({"other":")" + std::string(100, 'x') + R"("})";
  auto result = fold_text({fold_candidate("c1", {{"name", "T"}, {"arguments", raw}})}, {{"c1", 0.9}});
  ASSERT_TRUE(result && *result);
  const std::string& text = (*result)->text;
  // The text has no newline at its end, so the last newline found is the one before the final
  // entry.
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "- c1 (T: " + raw.substr(0, 80) + ")");

  const std::string wide(100, 'x');
  // 101 characters in 102 bytes. A cut at 80 bytes would leave 78 x's after the accented letter,
  // one fewer than the check below looks for.
  const std::string accented = "\u00e9" + wide;  // characters, not bytes
  result = fold_text({fold_candidate("c1", fold_bash(accented))}, {{"c1", 0.9}});
  ASSERT_TRUE(result && *result);
  EXPECT_NE((*result)->text.find("(Bash: \u00e9" + wide.substr(0, 79) + ")"), std::string::npos);
}

TEST(CompactFold, LinesWithinABudget) {
  const std::vector<std::string> lines = {"- aaaa\n", "- bbbb\n", "- cccc\n"};  // 7 characters each
  // At 20 characters, one line of 7 and the overflow line of 13 fit exactly. At 19 they do not, so
  // only the overflow line is written, and its own length counts as used.
  const struct {
    std::uint64_t budget;
    const char* text;
    std::uint64_t shown;
    std::uint64_t used;
  } cases[] = {
      {21, "- aaaa\n- bbbb\n- cccc\n", 3, 21},
      {20, "- aaaa\n- and 2 more\n", 1, 20},  // the overflow line is measured for all three
      {19, "- and 3 more\n", 0, 13},
  };
  for (const auto& c : cases) {
    std::string out;
    // 3 and 21 are the number of lines and their total length. All the lines fit when that total
    // is within the budget, so no room is then held back for an overflow line.
    auto [shown, used] = append_lines_within_budget(out, lines, 3, 21, c.budget);
    EXPECT_EQ(out, c.text) << c.budget;
    EXPECT_EQ(shown, c.shown) << c.budget;
    EXPECT_EQ(used, c.used) << c.budget;
  }
}

TEST(CompactFold, ManyLongLinesStayWithinTheBudget) {
  std::vector<FoldCandidate> candidates;
  std::map<std::string, double> judgements;
  for (int i = 0; i < 400; ++i) {
    const std::string id = "call_" + std::to_string(i);
    candidates.push_back(fold_candidate(id, fold_bash(std::string(90, 'a' + i % 26))));
    judgements[id] = i % 2 == 0 ? 0.1 : 0.9;
  }
  auto result = fold_text(candidates, judgements);
  ASSERT_TRUE(result && *result);
  const std::string& text = (*result)->text;
  EXPECT_NE(text.back(), '\n');
  // The final newline is trimmed from the text but was part of the budget, hence the 1 added back.
  // The limit is the opening line's 66 characters plus 8933.
  EXPECT_LE(utf8::count_scalars(text) + 1, 8999u);
  const auto kept_heading = text.find("These results are still needed.");
  ASSERT_NE(kept_heading, std::string::npos);
  const std::string dropped_part = text.substr(0, kept_heading);
  EXPECT_NE(dropped_part.find("more\n"), std::string::npos);
  // The search starts at the second heading, so the first section's overflow line cannot satisfy
  // it.
  EXPECT_NE(text.find("- and ", kept_heading), std::string::npos);
  // The no-longer-needed section keeps half the budget: (8933 - 131 - 126) / 2.
  const std::uint64_t first = utf8::count_scalars(dropped_part) - 66 - 126;
  EXPECT_LE(first, 4338u);
  // The section may end short by less than one more line, and 110 is a little over the longest
  // line.
  EXPECT_GT(first, 4338u - 110);
  // 200 results were judged unneeded, but only those listed by name are counted as dropped.
  EXPECT_LT((*result)->dropped, 200u);

  // All still needed: one section, the budget 8933 - 131.
  for (auto& [id, p] : judgements) p = 0.7;
  result = fold_text(candidates, judgements);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->text.find("no longer needed"), std::string::npos);
  EXPECT_LE(utf8::count_scalars((*result)->text) + 1 - 66 - 131, 8802u);
  EXPECT_EQ((*result)->dropped, 0u);
}

// The handler's wait: the fold's result, its deadline, or the agent giving up.
TEST(CompactFold, WaitingForARunningFold) {
  using namespace std::chrono_literals;
  {
    // The sender stays in scope and sends nothing, so the deadline alone ends the wait.
    auto [sender, receiver] = one_shot::channel<FoldResult>();
    RunningFold fold{std::move(receiver), std::chrono::steady_clock::now() + 50ms};
    auto outcome = fold.wait({});
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<TimedOut>(*outcome));
  }
  {
    auto [sender, receiver] = one_shot::channel<FoldResult>();
    RunningFold fold{std::move(receiver), std::chrono::steady_clock::now() + 10s};
    std::stop_source cancel;
    cancel.request_stop();
    // Giving up yields no outcome at all, whereas a missed deadline yields an outcome that holds
    // TimedOut.
    EXPECT_FALSE(fold.wait(cancel.get_token()));
  }
  {
    auto [sender, receiver] = one_shot::channel<FoldResult>();
    RunningFold fold{std::move(receiver), std::chrono::steady_clock::now() + 10s};
    sender.send(FoldResult{FoldText{"text", 1}});
    auto outcome = fold.wait({});
    ASSERT_TRUE(outcome);
    const auto& result = std::get<FoldResult>(*outcome);
    // There are three layers to check: the wait's outcome, the fold's success or error, and the
    // text that may be absent.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->text, "text");
  }
}

}  // namespace
}  // namespace wendro::handlers
