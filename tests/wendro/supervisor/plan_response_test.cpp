// The plan manager's contract with the main model: the strict answer reader,
// the schema of each signal, the prompt, and the reason normaliser.
#include "wendro/supervisor/plan/plan_response.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/supervisor/plan/plan_manager.hpp"

namespace wendro::supervisor::plan {
namespace {

using nlohmann::json;

TEST(PlanResponseReader, ReadsObjectsAndThePositionalFormStrictly) {
  // An empty read means that the answer as a whole is unreadable; no part of a bad answer is kept.
  struct Case {
    const char* answer;
    std::optional<PlanResponse> read;
  };
  // The first row writes one task as an object and one as a pair, and both forms must give these
  // same directives.
  const std::vector<PlanTaskDirective> two = {{"a", "b"}, {"c", "d"}};
  // PlanResponse is filled in the order decision, title, summary, reason, tasks, and the
  // positional answer uses the same order: in ["advance", null, "S"] the "S" becomes the summary.
  // A key left out and a key set to null can differ: without a decision the answer reads as an
  // empty string, but a null decision is unreadable, and so is a null task list.
  const Case cases[] = {
      {R"({"decision":"create","title":"T","tasks":[{"title":"a","done_when":"b"},["c","d"]],"confidence":0.5})",
       PlanResponse{"create", "T", std::nullopt, std::nullopt, two}},
      // Keys the answer does not name may repeat; its own keys may not, nor a task's.
      {R"({"decision":"hold","confidence":0.5,"confidence":0.9})",
       PlanResponse{"hold", std::nullopt, std::nullopt, std::nullopt, {}}},
      {R"({"decision":"hold","decision":"advance"})", std::nullopt},
      {R"({"decision":"hold","reason":null,"reason":"r"})", std::nullopt},
      {R"({"decision":"hold","tasks":[{"title":"a","title":"a","done_when":"b"}]})", std::nullopt},
      {R"({"title":null,"summary":null,"reason":"r"})", PlanResponse{"", std::nullopt, std::nullopt, "r", {}}},
      {R"({"decision":"hold","tasks":[]})", PlanResponse{"hold", std::nullopt, std::nullopt, std::nullopt, {}}},
      {R"(["advance", null, "S"])", PlanResponse{"advance", std::nullopt, "S", std::nullopt, {}}},
      {R"([])", PlanResponse{}},
      // Unreadable: a null tasks list, a null decision, wrong types, bad tasks.
      {R"({"decision":"hold","tasks":null})", std::nullopt},
      {R"({"decision":null})", std::nullopt},
      {R"({"decision":"hold","reason":5})", std::nullopt},
      {R"({"decision":"hold","tasks":[{"title":"a","done_when":"b","extra":1}]})", std::nullopt},
      {R"({"decision":"hold","tasks":[{"title":"a"}]})", std::nullopt},
      {R"({"decision":"hold","tasks":[["a"]]})", std::nullopt},
      {R"({"decision":"hold","tasks":["a"]})", std::nullopt},
      {R"(["hold", null, null, null, [], 1])", std::nullopt},
      {R"("create")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_plan_response(c.answer), c.read) << c.answer;
}

TEST(PlanResponseReader, SchemaListsTheDecisionsOfEachSignal) {
  const json request = plan_decision_schema(record::PlanSignal::request);
  // A braced list of plain strings becomes a JSON array, and arrays compare in order, so the order
  // of the decisions is pinned as well as their names.
  EXPECT_EQ(request.at("properties").at("decision").at("enum"), json({"create", "no_plan"}));
  EXPECT_EQ(plan_decision_schema(record::PlanSignal::phase_complete).at("properties").at("decision").at("enum"),
            json({"advance", "hold", "revise"}));
  EXPECT_EQ(plan_decision_schema(record::PlanSignal::reassess).at("properties").at("decision").at("enum"),
            json({"revise", "hold"}));
  EXPECT_EQ(request.at("required"), json({"decision", "title", "summary", "reason", "tasks"}));
  // Keys are dumped in name order, which puts additionalProperties first; the expected text is
  // exactly 30 characters long.
  EXPECT_EQ(request.dump().substr(0, 30), R"({"additionalProperties":false,)");
  const json tasks = request.at("properties").at("tasks");
  EXPECT_EQ(tasks.at("maxItems"), 6);
  // Without minItems an empty list satisfies the schema, which a decision such as "hold" needs
  // because "tasks" is a required key.
  EXPECT_FALSE(tasks.contains("minItems"));
  EXPECT_EQ(tasks.at("items").at("required"), json({"title", "done_when"}));
  // A list of pairs becomes an object, unlike the string lists above. A task's title must be a
  // string, while the title of the plan may also be null.
  EXPECT_EQ(tasks.at("items").at("properties").at("title"), json({{"type", "string"}}));
  EXPECT_EQ(request.at("properties").at("title").at("type"), json({"string", "null"}));
}

TEST(PlanResponseReader, PromptIsTenParagraphs) {
  const std::string_view prompt = plan_manager_prompt();
  // The exact size makes any edit of the prompt that changes its length fail here, so the number
  // has to be updated along with the text.
  EXPECT_EQ(prompt.size(), 3645u);  // ASCII only: bytes are characters
  std::size_t paragraphs = 1;
  // The search goes on after both line breaks of a separator. Nine separators therefore give ten
  // paragraphs, starting from the count of one.
  for (std::size_t at = prompt.find("\n\n"); at != std::string_view::npos; at = prompt.find("\n\n", at + 2))
    ++paragraphs;
  EXPECT_EQ(paragraphs, 10u);
  EXPECT_NE(prompt.find("\n  outcomes, never a mandatory route.\n"), std::string_view::npos);
  EXPECT_TRUE(prompt.ends_with("Output exactly one JSON object and nothing else."));
}

TEST(PlanReason, IsOneLineOfAtMost500Characters) {
  std::string long_reason;
  // Each piece has 7 characters and shrinks to the 5 of "word ", so the 100 pieces come to exactly
  // 500. The cut then falls right after a space, and the size of 500 shows that this space is not
  // trimmed off again.
  for (int i = 0; i < 100; ++i) long_reason += "word\n\t ";
  const std::string normalized = normalize_plan_reason(long_reason + std::string(400, 'x'));
  EXPECT_EQ(normalized.size(), 500u);
  EXPECT_EQ(normalized.find('\n'), std::string::npos);
  EXPECT_EQ(normalized.substr(0, 10), "word word ");
  // The ideographic space counts as white space, so nothing is left and the fallback text is used.
  // The no-break space below is folded with its neighbours into one plain space.
  EXPECT_EQ(normalize_plan_reason(" \u3000\n"), "no reason provided");
  EXPECT_EQ(normalize_plan_reason("  a \u00a0 b  "), "a b");
  // The limit is reached among the one-byte letters, so the two-byte character at the end is
  // dropped whole.
  EXPECT_EQ(normalize_plan_reason(std::string(600, 'x') + "\u00e9").size(), 500u);
}

}  // namespace
}  // namespace wendro::supervisor::plan
