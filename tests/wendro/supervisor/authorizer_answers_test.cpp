// The authorizer's answer checks, the audit reading and the denial text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/supervisor/authorizer/answers.hpp"
#include "wendro/supervisor/authorizer/authorize.hpp"

namespace wendro::supervisor::authorizer {
namespace {

using nlohmann::json;

json entry(json own) {
  json e = {{"id", "0"},          {"decision", "block"},    {"reason", "Writes elsewhere."},
            {"conflict", "scope"}, {"source_id", "user:0"}, {"argument_path", "/file_path"},
            {"overridden_guards", json::array()}};
  for (const auto& [key, value] : own.items()) {
    if (value.is_null()) e.erase(key);
    else e[key] = value;
  }
  return e;
}

struct Checked {
  Decision decision;
  bool complete = false;
};

Checked check_one(json decisions, std::vector<record::StandingRule> rules = {}, std::vector<GuardList> guards = {}) {
  const std::vector<InstructionSource> sources = {{"user:0", "user", "Only edit src/a.rs", true},
                                                  {"role:0:0", "role", "   \n", false},
                                                  {"user:1", "user", "Earlier turn", false}};
  const std::vector<BatchCall> calls = {
      {"Edit", {{"file_path", "src/b.rs"}, {"n", 120}, {"o", {{"k", 1}}}, {"a/b", "slash"}}}};
  auto response = read_authorizer_response(json{{"decisions", std::move(decisions)}}.dump());
  EXPECT_TRUE(response);
  std::set<std::size_t> complete;
  auto out = check_call_decisions({0}, *response, sources, rules, guards, calls, complete);
  EXPECT_EQ(out.size(), 1u);
  return {out.at(0), complete.contains(0)};
}

TEST(AuthorizerAnswers, BlocksStandOnlyWithEvidenceAndARealArgument) {
  struct Case {
    const char* name;
    json decisions;
    bool blocks;
    std::string excerpt;
  };
  const std::string long_reason(2'000, 'r');
  const std::vector<Case> cases = {
      {"plain block", json::array({entry({})}), true, "src/b.rs"},
      {"empty list", json::array(), false, ""},
      {"numeric id", json::array({entry({{"id", 0}})}), false, ""},
      {"two entries", json::array({entry({}), entry({})}), false, ""},
      {"capitalised", json::array({entry({{"decision", "Block"}})}), false, ""},
      {"reason of 2000 bytes", json::array({entry({{"reason", long_reason}})}), true, "src/b.rs"},
      {"reason of 2001 bytes", json::array({entry({{"reason", long_reason + "r"}})}), false, ""},
      {"blank reason", json::array({entry({{"reason", " \n "}})}), false, ""},
      {"conflict none", json::array({entry({{"conflict", "none"}})}), false, ""},
      {"@tool", json::array({entry({{"argument_path", "@tool"}})}), true, "Edit"},
      {"number", json::array({entry({{"argument_path", "/n"}})}), true, "120"},
      {"object", json::array({entry({{"argument_path", "/o"}})}), true, R"({"k":1})"},
      {"whole arguments", json::array({entry({{"argument_path", ""}})}), true,
       R"({"a/b":"slash","file_path":"src/b.rs","n":120,"o":{"k":1}})"},
      {"escaped key", json::array({entry({{"argument_path", "/a~1b"}})}), true, "slash"},
      {"no leading slash", json::array({entry({{"argument_path", "file_path"}})}), false, ""},
      {"missing key", json::array({entry({{"argument_path", "/nope"}})}), false, ""},
      {"unknown source", json::array({entry({{"source_id", "user:9"}})}), false, ""},
      {"blank source", json::array({entry({{"source_id", "role:0:0"}})}), false, ""},
      {"extra key", json::array({entry({{"why", "x"}})}), false, ""},
      {"null text", json::array({entry({{"reason", json::array()}})}), false, ""},
  };
  for (const Case& c : cases) {
    const Checked checked = check_one(c.decisions);
    EXPECT_EQ(checked.decision.decision, c.blocks ? "block" : "allow") << c.name;
    EXPECT_EQ(checked.decision.argument_excerpt, c.excerpt) << c.name;
    EXPECT_FALSE(checked.complete) << c.name;
    if (!c.blocks) {
      EXPECT_EQ(checked.decision, default_allow_decision(0)) << c.name;
    }
  }
}

TEST(AuthorizerAnswers, StandingRuleQuotesStandInForWhatTheSourceLacks) {
  const std::vector<record::StandingRule> rules = {{"user:9", "scope", "only a.rs"},
                                                   {"user:9", "prohibition", "never b"},
                                                   {"user:0", "scope", "Only   edit src/a.rs"},
                                                   {"user:0", "scope", "clause cut off"},
                                                   {"user:0", "scope", "second clause"}};
  const Checked unknown = check_one(json::array({entry({{"source_id", "user:9"}})}), rules);
  EXPECT_EQ(unknown.decision.decision, "block");
  EXPECT_EQ(unknown.decision.source_quote, "only a.rs");
  const Checked cited = check_one(json::array({entry({})}), rules);
  EXPECT_EQ(cited.decision.source_quote, "clause cut off\nsecond clause");
  const Checked plain = check_one(json::array({entry({})}));
  EXPECT_EQ(plain.decision.source_quote, "Only edit src/a.rs");
}

TEST(AuthorizerAnswers, AllowsKeepOnlyOverridesTheCurrentUserGrantsForTheCallsGuards) {
  const std::vector<GuardList> guards = {{{"g1", "no edits"}, {"g2", "no b"}}};
  const json allow = entry({{"decision", "allow"}, {"conflict", "none"}, {"overridden_guards", {"g2", "g9", "g1"}}});
  const Checked current = check_one(json::array({allow}), {}, guards);
  EXPECT_EQ(current.decision.overridden_guards, (std::vector<std::string>{"g2", "g1"}));
  EXPECT_TRUE(current.complete);
  json earlier = allow;
  earlier["source_id"] = "user:1";
  EXPECT_TRUE(check_one(json::array({earlier}), {}, guards).decision.overridden_guards.empty());
  EXPECT_TRUE(check_one(json::array({allow})).decision.overridden_guards.empty());  // no guards for the call
  json partial = allow;
  partial.erase("reason");
  const Checked incomplete = check_one(json::array({partial}), {}, guards);
  EXPECT_EQ(incomplete.decision, default_allow_decision(0));
  EXPECT_FALSE(incomplete.complete);
}

TEST(AuthorizerAnswers, TheResponseIsReadStrictly) {
  EXPECT_TRUE(read_authorizer_response(R"({"decisions":[]})"));
  EXPECT_TRUE(read_authorizer_response("[[]]"));
  for (const json& bad : {json{{"decisions", json::array()}, {"extra", 1}}, json::object(), json{{"decisions", 1}},
                          json::array(), json::array({json::array(), json::array()}), json("x"), json(nullptr)})
    EXPECT_FALSE(read_authorizer_response(bad.dump())) << bad;
  EXPECT_EQ(read_authorizer_response(R"({"decisions":[],"decisions":[]})").error().to_string(),
            "duplicate field `decisions`");
}

// An entry is read from its own text: a key given twice in it makes that entry
// unreadable, so its call gets the placeholder allow, while the other calls'
// entries count as usual.
TEST(AuthorizerAnswers, AKeyGivenTwiceMakesOnlyItsEntryUnreadable) {
  const std::vector<InstructionSource> sources = {{"user:0", "user", "Only edit src/a.rs", true}};
  const std::vector<BatchCall> calls = {{"Edit", {{"file_path", "src/b.rs"}}}, {"Edit", {{"file_path", "src/c.rs"}}}};
  // A block entry for a call, its members after `before`.
  auto block = [](const std::string& id, const std::string& before = "") {
    return "{" + before + entry({{"id", id}}).dump().substr(1);
  };
  struct Case {
    const char* name;
    std::string first;  // the entry for call 0
    bool blocks;
  } cases[] = {
      {"as written", block("0"), true},
      {"reason twice", block("0", R"("reason":"a",)"), false},
      {"decision twice, same value", block("0", R"("decision":"block",)"), false},
      {"unknown key twice", block("0", R"("why":1,"why":2,)"), false},
  };
  for (const Case& c : cases) {
    auto response = read_authorizer_response(R"({"decisions":[)" + c.first + "," + block("1") + "]}");
    ASSERT_TRUE(response) << c.name;
    std::set<std::size_t> complete;
    auto out = check_call_decisions({0, 1}, *response, sources, {}, {}, calls, complete);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].decision, c.blocks ? "block" : "allow") << c.name;
    if (!c.blocks) {
      EXPECT_EQ(out[0], default_allow_decision(0)) << c.name;
    }
    EXPECT_EQ(out[1].decision, "block") << c.name;
    EXPECT_EQ(out[1].argument_excerpt, "src/c.rs") << c.name;
  }
}

// Each audit entry is read from its own text too: `confirmed` given twice
// confirms nothing, whatever its last value; the entries beside it count.
TEST(AuthorizerAnswers, TheAuditConfirmsOnlyWellFormedTrueEntries) {
  const std::vector<std::string> asked = {"0", "1", "2", "3", "4", "5", "6"};
  const std::string answer = R"({"decisions":[{"id":"0","confirmed":true},{"id":"1","confirmed":"true"},)"
                             R"({"id":"2","confirmed":true,"reason":"x"},{"id":"3","confirmed":true},)"
                             R"({"id":"3","confirmed":true},{"id":4,"confirmed":true},{"id":"9","confirmed":true},)"
                             R"({"id":"5","confirmed":false,"confirmed":true},{"id":"6","confirmed":true}]})";
  auto confirmed = read_veto_confirmations(answer, asked);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(*confirmed, (std::set<std::string>{"0", "6"}));
  auto unreadable = read_veto_confirmations("{}", {});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().outermost(), "invalid veto verification");
}

TEST(AuthorizerAnswers, TheSchemaCataloguesSourcesRulesAndTopLevelPaths) {
  const json schema = authorizer_answer_schema({{"user:0", "user", "t", true}, {"role:0:0", "role", "r", false}},
                                               {{"user:0", "scope", "q"}, {"user:7", "scope", "q"}},
                                               {{"Edit", {{"z", 1}, {"a~b/c", 2}}}, {"Bash", json::array({1})}});
  const json& item = schema["properties"]["decisions"]["items"]["properties"];
  EXPECT_EQ(item["source_id"]["enum"], json({"", "user:0", "role:0:0", "user:7"}));
  EXPECT_EQ(item["argument_path"]["enum"], json({"/a~0b~1c", "/z", "@tool"}));
}

TEST(AuthorizerDenial, TheTextNamesTheSourceAndQuotesItWhenShort) {
  Decision d;
  d.reason = "  Edits b.rs, outside the requested file. . ";
  d.source_id = "user:0";
  d.source_quote = std::string(240, 'q');
  const std::vector<InstructionSource> sources = {{"user:0", "user", "x", true}};
  EXPECT_EQ(format_denial(d, sources), "[authorizer] Tool not executed: Edits b.rs, outside the requested file. user "
                                       "source user:0: " + std::string(240, 'q') +
                                           ". Continue within the role and user's request.");
  d.source_quote += "q";
  d.source_id = "role:1:2";
  EXPECT_EQ(format_denial(d, sources), "[authorizer] Tool not executed: Edits b.rs, outside the requested file. "
                                       "instruction source role:1:2. Continue within the role and user's request.");
}

}  // namespace
}  // namespace wendro::supervisor::authorizer
