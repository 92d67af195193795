// The verifier's answer readers (tag lines, JSON verdicts, hand-back decisions)
// and the response schema.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/supervisor/gate_answer/answer.hpp"
#include "wendro/supervisor/gate_answer/schema.hpp"

namespace wendro::supervisor::gate_answer {
namespace {

using json = nlohmann::json;
using Cases = std::vector<std::string>;

TEST(GateTagAnswer, VerdictFlagsAndStop) {
  const auto pass = read_tag_answer("<verdict>PASS</verdict>");
  EXPECT_TRUE(pass.ruled);
  EXPECT_TRUE(pass.passed);
  EXPECT_FALSE(pass.readback_verdict);
  EXPECT_EQ(pass.stop, AnswerStop::none);
  EXPECT_TRUE(pass.conditions.empty() && pass.shapes.empty() && pass.gaps.empty() && pass.readback.empty());
  EXPECT_EQ(pass.raw_text, "<verdict>PASS</verdict>");

  const auto blanks = read_tag_answer("<verdict> PASS </verdict>");
  EXPECT_TRUE(blanks.ruled);
  EXPECT_FALSE(blanks.passed);

  const auto two = read_tag_answer("<unverified>r1</unverified><unverified></unverified>");
  EXPECT_EQ(two.stop, AnswerStop::unverified);
  EXPECT_EQ(two.stop_text, "r1");

  const auto empty = read_tag_answer("<unverified> </unverified>\n<gap settles=\"s\">g</gap>\n<shape name=\"circular\" found=\"no\">r</shape>");
  EXPECT_EQ(empty.stop, AnswerStop::malformed);
  EXPECT_EQ(empty.stop_text, "unverified stop without a reason");
  ASSERT_EQ(empty.gaps.size(), 1u);
  ASSERT_EQ(empty.shapes.size(), 1u);
  EXPECT_EQ(empty.shapes[0], (EvidenceShape{"circular", "no", "r", "", ""}));
}

TEST(GateTagAnswer, ElementsAndAttributes) {
  const auto a = read_tag_answer(
      "prose first\n"
      "<gap>no attributes</gap>\n"
      "<gap\tsettles=\"x\">tab after the name</gap>\n"
      "<gaps>a longer name</gaps>\n"
      "<gap settles=\"run a > b\" sources=\"output:2, omitted:4\">  spaced body \n</gap>\n"
      "<gap settles=\"say \"hi\" twice\" sources=\"s\">inner quotes</gap>\n"
      "<condition n=\"#2\" status=\"matched\" unchecked=\"a; ;b;\" basis=\"\">obs</condition>\n"
      "<condition n=\"+3\" status=\"unknown\">x</condition>\n"
      "<readback seq=\"#2\"></readback><readback seq=\"+2\"></readback><readback seq=\"2x\"></readback>"
      "<readback seq=\"##5\"></readback>\n");
  ASSERT_EQ(a.gaps.size(), 3u);
  EXPECT_EQ(a.gaps[0], (AnswerGap{"", "", std::string("no attributes")}));
  EXPECT_EQ(a.gaps[1], (AnswerGap{"run a > b", "output:2, omitted:4", std::string("spaced body")}));
  EXPECT_EQ(a.gaps[2], (AnswerGap{"say \"hi\" twice", "s", std::string("inner quotes")}));
  ASSERT_EQ(a.conditions.size(), 2u);
  EXPECT_EQ(a.conditions[0].n, std::nullopt);
  EXPECT_EQ(a.conditions[0].status, "matched");
  EXPECT_EQ(a.conditions[0].observation, "obs");
  EXPECT_EQ(a.conditions[0].unchecked, (Cases{"a", "b"}));
  EXPECT_EQ(a.conditions[1].n, 3u);
  EXPECT_EQ(a.conditions[1].unchecked, Cases{});
  EXPECT_EQ(a.readback, (std::vector<std::uint64_t>{2, 2, 5}));
  EXPECT_FALSE(a.ruled);
}

TEST(GateTagAnswer, UnclosedElementDropsTheRest) {
  const auto a = read_tag_answer("<condition n=\"1\">open\n<condition n=\"2\">b</condition>");
  // The first opening runs to the first closing tag: elements of one name do not nest.
  ASSERT_EQ(a.conditions.size(), 1u);
  EXPECT_EQ(a.conditions[0].n, 1u);
  const auto b = read_tag_answer("<condition n=\"1\">a</condition><condition n=\"2\">never closed <condition n=\"3\">");
  ASSERT_EQ(b.conditions.size(), 1u);
}

TEST(GateTagAnswer, HelpersOnTheirOwn) {
  EXPECT_EQ(split_case_list("a; ;b;"), (Cases{"a", "b"}));
  EXPECT_EQ(split_case_list(""), Cases{});
  EXPECT_EQ(tag_attribute_value(" a=\"1\" b=\"2\"", "b"), "2");
  EXPECT_EQ(tag_attribute_value(" a=\"unclosed", "a"), "");
  EXPECT_EQ(tag_attribute_value(" a=\" padded \"", "a"), "padded");
  EXPECT_EQ(tag_attribute_value(" allowed_n=\"1\" n=\"2\"", "n"), "1");  // plain text match
}

TEST(GateJsonAnswer, VerdictMode) {
  auto read = [](const json& j) { return read_json_answer(j.dump(), VerifierMode::verdict, 0); };
  EXPECT_FALSE(read(json{{"verdict", "pass"}}).ruled);
  const auto pass = read(json{{"verdict", " PASS "}});
  EXPECT_TRUE(pass.ruled && pass.passed);
  const auto gaps = read(json{{"verdict", "GAPS"}});
  EXPECT_TRUE(gaps.ruled && !gaps.passed);
  EXPECT_TRUE(read(json{{"verdict", "READBACK"}}).readback_verdict);

  const auto raw = read(json::parse(R"({"verdict": "PASS", "gaps": []})"));
  EXPECT_EQ(raw.raw_text, R"({"gaps":[],"verdict":"PASS"})");

  const auto rb = read(json::parse(R"({"readback":[{"seq":4},{"seq":"#7"},{"seq":"x"},{"need":"y"},{"seq":4}]})"));
  EXPECT_EQ(rb.readback, (std::vector<std::uint64_t>{4, 7, 4}));

  const auto arr = read(json::array({1, 2}));
  EXPECT_EQ(arr.stop, AnswerStop::none);
  EXPECT_FALSE(arr.ruled || arr.passed || arr.readback_verdict);
}

TEST(GateJsonAnswer, ConditionNumbersAndUncheckedLists) {
  const auto a = read_json_answer(R"({"conditions":[
      {"n":"3","status":" matched ","unchecked":["a ",""," b"]},
      {"n":3,"unchecked":["a",1]},
      {"n":-1,"unchecked":"a"},
      {"n":2.5},
      {}]})",
                                  VerifierMode::verdict, 0);
  ASSERT_EQ(a.conditions.size(), 5u);
  EXPECT_EQ(a.conditions[0].n, 3u);
  EXPECT_EQ(a.conditions[0].status, "matched");
  EXPECT_EQ(a.conditions[0].unchecked, (Cases{"a", "b"}));
  EXPECT_EQ(a.conditions[1].n, 3u);
  EXPECT_EQ(a.conditions[1].unchecked, std::nullopt);
  EXPECT_EQ(a.conditions[2].n, std::nullopt);
  EXPECT_EQ(a.conditions[2].unchecked, std::nullopt);
  EXPECT_EQ(a.conditions[3].n, std::nullopt);
  EXPECT_EQ(a.conditions[4].n, std::nullopt);
}

TEST(GateJsonAnswer, SequenceNumbers) {
  struct Case {
    json value;
    std::optional<std::uint64_t> n;
  };
  const Case cases[] = {
      {12, 12},      {"#12", 12},           {" 12 ", 12},          {"+12", 12},           {"", std::nullopt},
      {"+", std::nullopt}, {"-3", std::nullopt}, {"12a", std::nullopt}, {"1.0", std::nullopt}, {-3, std::nullopt},
      {1.5, std::nullopt}, {true, std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_sequence_number(&c.value), c.n) << c.value.dump();
  EXPECT_EQ(json_sequence_number(nullptr), std::nullopt);
}

VerifierAnswer hand_back(const std::string& decision, std::uint64_t count = 0) {
  return read_json_answer(R"({"decision":)" + decision + "}", VerifierMode::hand_back, count);
}

TEST(GateHandBack, ChecksAndMessages) {
  const std::string user1 = R"({"actor":"USER","n":1,"reason":"needs a key"})";
  struct Case {
    std::string decision;
    std::uint64_t count;
    std::string message;
  };
  const Case cases[] = {
      {R"({"verdict":"OUTCOMES","outcomes":[]})", 0, "missing hand-back outcomes"},
      {R"({"verdict":"OUTCOMES","outcomes":[)" + user1 + R"(,{"actor":"DONE","n":2,"reason":"r"}]})", 3,
       "missing hand-back outcomes"},
      {R"({"verdict":"OUTCOMES","outcomes":[)" + user1 + "," + user1 + "]}", 0, "invalid or repeated hand-back outcome 1"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"USER","n":2,"reason":"r"}]})", 0,
       "invalid or repeated hand-back outcome 2"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"USER","n":0,"reason":"r"}]})", 0,
       "invalid or repeated hand-back outcome 0"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"USER","n":9,"reason":" "}]})", 0, "outcome 9 without a reason"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"UNKNOWN","n":1,"reason":""}]})", 0,
       "unverified outcome 1 without a reason"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"AGENT","n":1,"gap":{"request":"q","observation":"o"},"settles":" "}]})",
       0, "action without a closing step"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"AGENT","n":1,"gap":{"request":"q","observation":"o"},"settles":"s","reason":"x"}]})",
       0, "unknown field `reason`, expected one of `n`, `gap`, `settles`"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"AGENT","n":1,"gap":{"request":"q"},"settles":"s"}]})", 0,
       "missing field `observation`"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"AGENT","n":1,"gap":"q","settles":"s"}]})", 0,
       "invalid type: string \"q\", expected struct SourceExcerpts"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"USER","n":-1,"reason":"r"}]})", 0,
       "invalid value: integer `-1`, expected u64"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"user","n":1,"reason":"r"}]})", 0,
       "unknown variant `user`, expected one of `AGENT`, `USER`, `DONE`, `UNKNOWN`"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"USER","n":1}]})", 0, "missing field `reason`"},
      {R"({"verdict":"OUTCOMES","outcomes":{}})", 0, "invalid type: map, expected a sequence"},
      {R"({"verdict":"outcomes","outcomes":[]})", 0, "unknown variant `outcomes`, expected `OUTCOMES` or `READBACK`"},
      {R"({"outcomes":[]})", 0, "missing field `verdict`"},
      {R"({"verdict":"OUTCOMES"})", 0, "missing field `outcomes`"},
      {R"({"verdict":"READBACK","readback":[],"x":1})", 0, "unknown field `x`, expected `readback`"},
      {R"({"verdict":"READBACK","readback":[]})", 0, "readback without a source"},
      {R"({"verdict":"READBACK","readback":[{"need":"x"}]})", 0, "missing field `seq`"},
      {"null", 0, "invalid type: unit value, expected internally tagged enum HandBackDecision"},
      {"5", 0, "invalid type: integer `5`, expected internally tagged enum HandBackDecision"},
      // A member given twice, as the reply's text has it; the checks come after the reading.
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"USER","n":9,"n":9,"reason":" "}]})", 0, "duplicate field `n`"},
      {R"({"verdict":"OUTCOMES","outcomes":[{"actor":"AGENT","n":1,"gap":{"request":"q","request":"q",)"
       R"("observation":"o"},"settles":"s"}]})",
       0, "duplicate field `request`"},
      {R"({"verdict":"READBACK","verdict":"READBACK","readback":[{"seq":1}]})", 0, "duplicate field `verdict`"},
      {R"({"verdict":"READBACK","readback":[{"seq":1,"seq":2}]})", 0, "duplicate field `seq`"},
  };
  for (const auto& c : cases) {
    const auto a = hand_back(c.decision, c.count);
    EXPECT_EQ(a.stop, AnswerStop::malformed) << c.decision;
    EXPECT_EQ(a.stop_text, c.message) << c.decision;
    EXPECT_FALSE(a.ruled || a.passed || a.readback_verdict) << c.decision;
    EXPECT_TRUE(a.gaps.empty()) << c.decision;
  }
  const auto missing = read_json_answer(R"({"other":1})", VerifierMode::hand_back, 0);
  EXPECT_EQ(missing.stop_text, "invalid type: unit value, expected internally tagged enum HandBackDecision");
  EXPECT_EQ(missing.raw_text, R"({"other":1})");
  // The reply's other members are not read and may repeat; its decision may not.
  const std::string readback = R"({"verdict":"READBACK","readback":[{"seq":1}]})";
  EXPECT_TRUE(read_json_answer(R"({"note":1,"note":2,"decision":)" + readback + "}", VerifierMode::hand_back, 0)
                  .readback_verdict);
  const std::string twice = R"({"decision":)" + readback + R"(,"decision":)" + readback + "}";
  EXPECT_EQ(read_json_answer(twice, VerifierMode::hand_back, 0).stop_text, "duplicate field `decision`");
}

TEST(GateHandBack, ValidDecisions) {
  const auto four = hand_back(
      R"({"verdict":"OUTCOMES","outcomes":[{"actor":"USER","n":4,"reason":"r"},{"actor":"DONE","n":1,"reason":"r"},
          {"actor":"DONE","n":3,"reason":"r"},{"actor":"USER","n":2,"reason":"r"}]})",
      3);
  EXPECT_EQ(four.stop, AnswerStop::none);
  EXPECT_TRUE(four.ruled && four.passed);

  const auto agent = hand_back(
      R"({"verdict":"OUTCOMES","outcomes":[{"actor":"AGENT","n":1,"gap":{"request":"add the flag","observation":"not added"},"settles":"add it"},
          {"actor":"UNKNOWN","n":2,"reason":"who knows"}]})");
  EXPECT_EQ(agent.stop, AnswerStop::none);
  EXPECT_TRUE(agent.ruled);
  EXPECT_FALSE(agent.passed);
  ASSERT_EQ(agent.gaps.size(), 1u);
  EXPECT_EQ(agent.gaps[0], (AnswerGap{"add it", "", SourceExcerpts{"add the flag", "not added"}}));

  // The array form: the tag first, then the members in declared order.
  const auto array_form = hand_back(
      R"(["OUTCOMES",[["UNKNOWN",1,"a"],["UNKNOWN",2,"b"],{"actor":"DONE","n":3,"reason":"c"}]])");
  EXPECT_EQ(array_form.stop, AnswerStop::unverified);
  EXPECT_EQ(array_form.stop_text, "a\nb");
  EXPECT_TRUE(array_form.ruled);
  EXPECT_FALSE(array_form.passed);

  // A member a reference does not read may repeat.
  const auto rb = hand_back(R"({"verdict":"READBACK","readback":[{"seq":3,"need":"x","need":"y"},{"seq":3}]})");
  EXPECT_TRUE(rb.readback_verdict);
  EXPECT_FALSE(rb.ruled);
  EXPECT_EQ(rb.readback, (std::vector<std::uint64_t>{3, 3}));
}

// Every object schema is closed and requires exactly its properties.
void expect_closed_objects(const json& schema) {
  if (schema.is_object()) {
    if (schema.contains("properties")) {
      EXPECT_EQ(schema.at("additionalProperties"), false);
      std::vector<std::string> names;
      for (const auto& [k, v] : schema.at("properties").items()) names.push_back(k);
      std::vector<std::string> required = schema.at("required");
      std::sort(required.begin(), required.end());
      EXPECT_EQ(names, required);
    }
    for (const auto& [k, v] : schema.items()) expect_closed_objects(v);
  } else if (schema.is_array()) {
    for (const auto& v : schema) expect_closed_objects(v);
  }
}

TEST(GateSchema, VerdictMode) {
  const json zero = build_verifier_schema(0, false);
  expect_closed_objects(zero);
  EXPECT_TRUE(zero.dump().starts_with(R"({"additionalProperties":false,"properties":{"conditions":)"));
  EXPECT_EQ(zero["required"], json({"conditions", "shapes", "gaps", "verdict", "readback"}));
  EXPECT_EQ(zero["properties"]["conditions"]["maxItems"], 0);
  const json& entries0 = zero["properties"]["conditions"]["items"]["anyOf"];
  EXPECT_FALSE(entries0[0]["properties"]["n"].contains("enum"));

  const json three = build_verifier_schema(3, false);
  const json& conditions = three["properties"]["conditions"];
  EXPECT_EQ(conditions["maxItems"], 3);
  EXPECT_FALSE(conditions.contains("minItems"));
  const json& entries = conditions["items"]["anyOf"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["properties"]["n"]["enum"], json({1, 2, 3}));
  EXPECT_EQ(entries[0]["properties"]["status"]["enum"], json::array({"matched"}));
  EXPECT_EQ(entries[1]["properties"]["status"]["enum"], json::array({"unknown"}));
  EXPECT_EQ(entries[2]["properties"]["status"]["enum"], json::array({"unmatched"}));
  EXPECT_EQ(entries[0]["properties"]["basis"], json({{"type", "null"}}));
  EXPECT_EQ(entries[2]["properties"]["basis"]["enum"],
            json({"recorded_output", "ground_truth", "final_message", "absent_action", "inference"}));
  EXPECT_EQ(entries[0]["required"], json({"n", "status", "observation", "basis", "sources", "unchecked"}));

  const json& shapes = three["properties"]["shapes"]["items"]["anyOf"];
  EXPECT_EQ(shapes[0]["properties"]["found"]["enum"], json({"no", "unknown"}));
  EXPECT_EQ(shapes[0]["properties"]["settles"]["type"], "null");
  EXPECT_EQ(shapes[1]["properties"]["found"]["enum"], json::array({"yes"}));
  EXPECT_EQ(shapes[1]["properties"]["settles"]["type"], "string");
  EXPECT_EQ(shapes[1]["properties"]["name"]["enum"], shape_names_json());
  EXPECT_EQ(three["properties"]["verdict"]["enum"], json({"PASS", "GAPS", "READBACK"}));
  EXPECT_EQ(three["properties"]["readback"]["maxItems"], 3);
  EXPECT_EQ(three["properties"]["gaps"]["items"]["properties"]["settles"]["type"], json({"string", "null"}));
}

TEST(GateSchema, HandBackMode) {
  const json zero = build_verifier_schema(0, true);
  expect_closed_objects(zero);
  EXPECT_TRUE(zero.dump().starts_with(R"({"additionalProperties":false)"));
  const json& answers = zero["properties"]["decision"]["anyOf"];
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["properties"]["outcomes"]["minItems"], 1);
  EXPECT_EQ(build_verifier_schema(5, true)["properties"]["decision"]["anyOf"][0]["properties"]["outcomes"]["minItems"], 5);
  const json& outcomes = answers[0]["properties"]["outcomes"]["items"]["anyOf"];
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0]["required"], json({"n", "actor", "gap", "settles"}));
  EXPECT_EQ(outcomes[3]["properties"]["actor"]["enum"], json::array({"UNKNOWN"}));
  EXPECT_EQ(outcomes[1]["properties"]["n"], json({{"type", "integer"}, {"minimum", 1}}));
  EXPECT_EQ(outcomes[2]["properties"]["reason"],
            json({{"type", "string"}, {"minLength", 1}, {"description", "The current evidence demonstrating this outcome."}}));
  EXPECT_EQ(answers[1]["required"], json({"verdict", "readback"}));
}

}  // namespace
}  // namespace wendro::supervisor::gate_answer
