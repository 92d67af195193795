// The authorizer's session state, its context forms and its instruction
// sources.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/authorizer/context_json.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/supervisor/authorizer/tool_outcome.hpp"
#include "wendro/supervisor/token_estimate.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::authorizer {
namespace {

using nlohmann::json;

// Turns on both the supervisor and the authorizer. The tests use a default LoadedConfig as the
// opposite case, with the authorizer off.
config::LoadedConfig authorizer_on() {
  config::LoadedConfig config;
  config.supervisor.enabled = true;
  config.authorizer.enabled = true;
  return config;
}

// A message left without an id gets one from its place among the recorded turns when the session
// is synced: the first becomes "u1" and the third "u3", while a given id such as "m-2" is kept.
record::Message user_message(std::string text, std::uint64_t at, std::optional<std::string> id = std::nullopt) {
  record::Message m;
  m.role = "user";
  m.content = std::move(text);
  m.timestamp = at;
  m.id = std::move(id);
  return m;
}

// The turn ids count from 1 but the source names checked in these tests count from 0, so the last
// of three turns has the id "u3" and is the source "user:2".
record::AuthorizationContext context_with(std::vector<std::string> turns) {
  record::AuthorizationContext c;
  for (std::size_t i = 0; i < turns.size(); ++i) c.users.push_back({"u" + std::to_string(i + 1), turns[i], ""});
  return c;
}

TEST(AuthorizerState, SyncTakesInUserTurnsAndSavingAddsCountersOnce) {
  auto session = session::attach_session_state("as1", "m", nullptr);
  session.data.messages = {user_message("first", 1), user_message("second", 2, "m-2")};
  const auto config = authorizer_on();
  sync_authorizer_session(session, config);
  const auto& users = session.data.info.authorization.users;
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].id, "u1");
  EXPECT_EQ(users[1].id, "m-2");
  ASSERT_TRUE(authorizer_session_context("as1"));
  EXPECT_EQ(authorizer_session_context("as1")->users.size(), 2u);

  // The outcomes below take the arguments by pointer, so this value is declared outside the loop
  // and outlives the calls made with it.
  const json arguments = {{"path", "x"}};
  // Seventeen different call ids, c0 to c16, are one more than the sixteen that are kept. Only c3
  // is noted as failed.
  for (int i = 0; i < 17; ++i)
    authorizer_note_outcome("as1", {"c" + std::to_string(i), "Read", &arguments, "out", i == 3, "/w"});
  // If the repeated c5 were taken as a new outcome, it would push out c1 as well and the front
  // entry checked below would be c2.
  authorizer_note_outcome("as1", {"c5", "Read", &arguments, "again", false, "/w"});  // noted once
  // The counts and the observation are set on the live entry, and the saves below carry them into
  // session.data.
  with_authorizer_session("as1", [](AuthorizerSession& entry) {
    entry.checked = 2;
    entry.blocked = 1;
    entry.observations.push_back({"Edit", codec::JsonValue(json{{"a", 1}}), "r", "user:0", "q"});
  });
  save_authorizer_session(session);
  // Saving again with nothing new must change nothing. Adding the same counts twice would give 4
  // checked, 2 blocked and two observations.
  save_authorizer_session(session);
  const auto& state = session.data.info.authorization;
  EXPECT_EQ(state.checked, 2u);
  EXPECT_EQ(state.blocked, 1u);
  EXPECT_EQ(state.observations.size(), 1u);
  ASSERT_EQ(state.completed_actions.size(), 16u);
  EXPECT_EQ(state.completed_actions.front().call_id, "c1");  // c0 pushed out by the seventeenth
  // With c0 gone the list starts at c1, so index 2 holds c3, the one call noted as failed.
  EXPECT_FALSE(state.completed_actions[2].succeeded);

  // After a restart only the turns after the last recorded one come in.
  forget_authorizer_session("as1");
  session.data.messages.push_back(user_message("third", 3));
  sync_authorizer_session(session, config);
  // Two recorded turns plus the new one make three. Taking in the whole message list again would
  // record the first two turns twice and give five.
  ASSERT_EQ(session.data.info.authorization.users.size(), 3u);
  EXPECT_EQ(session.data.info.authorization.users[2].id, "u3");
  // The live entry was forgotten, so these actions can only have come back from what the earlier
  // save put in the session's own data.
  EXPECT_EQ(authorizer_session_context("as1")->completed_actions.size(), 16u);

  // The authorizer switched off forgets the entry and keeps the turns.
  sync_authorizer_session(session, config::LoadedConfig{});
  EXPECT_FALSE(has_authorizer_session("as1"));
  EXPECT_FALSE(session.data.info.authorization.initialized);
  EXPECT_EQ(session.data.info.authorization.users.size(), 3u);
}

TEST(AuthorizerState, AChildInstalledInProcessKeepsItsParentAndStandingThroughItsFirstSync) {
  AuthorizerSession child;
  child.context.parent = record::ContextParent(context_with({"parent task"}));
  child.standing.role_rules = {{"role:0:0", "prohibition", "never push"}};
  // This mark sets the entry apart from the one in the test above, which a sync with the same
  // default config forgets.
  child.installed_for_child = true;
  // The entry goes in before the session state is attached, so the sync below is the first one to
  // meet it.
  ASSERT_TRUE(insert_authorizer_session("as2", std::move(child)));
  auto session = session::attach_session_state("as2", "m", nullptr);
  sync_authorizer_session(session, config::LoadedConfig{});  // the authorizer off: the parent keeps it
  ASSERT_TRUE(session.data.info.authorization.parent);
  // It starts as false so that the test also fails if the callback is not run, for example because
  // the sync dropped the entry.
  bool kept = false;
  read_authorizer_session("as2", [&](const AuthorizerSession& entry) {
    kept = entry.context.parent && entry.standing.role_rules.size() == 1 && entry.seeded;
  });
  EXPECT_TRUE(kept);
  // Entries are reached by id alone, with no table passed in, so this one is removed here rather
  // than left behind for later tests.
  forget_authorizer_session("as2");
}

TEST(AuthorizerToolOutcome, TextPartsJoinedAndStructuredContentAsMetadata) {
  using Kind = ContentPart::Kind;
  // Parsing "null" gives an optional that holds a JSON null, which differs from std::nullopt. The
  // cases need both, as neither may add a metadata block.
  const auto structured = [](const char* text) { return std::optional(codec::JsonValue(json::parse(text))); };
  struct Case {
    const char* name;
    std::vector<ContentPart> content;
    std::optional<codec::JsonValue> structured;
    std::string expected;
  };
  // Metadata follows the text after a blank line, even when the text is empty, as in the last
  // case. There a string equal to the image part's data is replaced both as a member and inside a
  // list, while "other" and 3 stay as they are. The keys come out sorted because nlohmann's
  // default object type holds them that way.
  const std::vector<Case> cases{
      {"text parts joined, others left out",
       {{Kind::text, "one"}, {Kind::other, "x"}, {Kind::text, "two"}},
       std::nullopt,
       "one\ntwo"},
      {"only an image", {{Kind::image, "QUJD"}}, std::nullopt, ""},
      {"structured null is none", {{Kind::text, "t"}}, structured("null"), "t"},
      {"metadata indented, keys in order",
       {{Kind::text, "t"}},
       structured(R"({"b":[1,true],"a":{"z":null,"y":"s"}})"),
       "t\n\n[Metadata: {\n  \"a\": {\n    \"y\": \"s\",\n    \"z\": null\n  },\n  \"b\": [\n    1,\n"
       "    true\n  ]\n}]"},
      {"an image's data in the metadata is omitted",
       {{Kind::image, "QUJD"}},
       structured(R"({"img":"QUJD","list":["QUJD","other"],"n":3})"),
       "\n\n[Metadata: {\n  \"img\": \"[image data omitted: attached as an image]\",\n  \"list\": [\n    "
       "\"[image data omitted: attached as an image]\",\n    \"other\"\n  ],\n  \"n\": 3\n}]"},
  };
  for (const Case& c : cases) {
    ToolResult result;
    result.content = c.content;
    result.structured = c.structured;
    EXPECT_EQ(tool_outcome_text(result), c.expected) << c.name;
  }
  // A result built from plain text gives back just that text, and the flag passed as true adds
  // nothing to it.
  EXPECT_EQ(tool_outcome_text(text_tool_result("out", true)), "out");
}

TEST(AuthorizerContext, TheRequestViewNamesTheCurrentRequestSource) {
  // With no turns there is no current request, and the view says so with a null.
  EXPECT_TRUE(authorization_view_json(record::AuthorizationContext{}, 0)["current_request_source"].is_null());
  EXPECT_EQ(authorization_view_json(context_with({"a", "b", "c"}), 0)["current_request_source"], "user:2");
  record::AuthorizationContext child = context_with({"task"});
  child.parent = record::ContextParent(context_with({"a", "b"}));
  // The view is const, and nlohmann's operator[] on a const object requires the key to exist. The
  // view must therefore write an absent parent as null, not leave it out, for the lookups below to
  // be valid.
  const json view = authorization_view_json(child, 0);
  // In a context that has a parent, its own turns are named "delegated" and the parent's turns
  // keep the "user" form. The parent has two turns, so its current one is "user:1".
  EXPECT_EQ(view["current_request_source"], "delegated:0:0");
  EXPECT_EQ(view["parent"]["current_request_source"], "user:1");
  EXPECT_TRUE(view["parent"]["parent"].is_null());

  auto full = authorization_to_json_value(child);
  ASSERT_TRUE(full);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // pins the sorted key order and that empty fields are written out.
  EXPECT_EQ(full->dump().rfind(R"({"completed_actions":[],"memories":"","parent":{)", 0), 0u) << full->dump();
  auto back = read_authorization_context(*full);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, child);
  // Reading is strict: a field that is absent is an error naming that field, not an empty default.
  // Here "memories" was empty and must still be present.
  json missing = *full;
  missing.erase("memories");
  ASSERT_FALSE(read_authorization_context(missing));
  EXPECT_NE(read_authorization_context(missing).error().to_string().find("memories"), std::string::npos);
}

TEST(AuthorizerSources, CountsDigitsApartAndFindsInstructionLines) {
  EXPECT_EQ(count_tokens_digits_apart(""), 0u);
  EXPECT_EQ(count_tokens_digits_apart("2024"), 4u);
  // Each digit counts as one token, so the eight digits give 8, and the two hyphens between them
  // are counted as separate pieces of text.
  EXPECT_EQ(count_tokens_digits_apart("2024-01-01"), 8u + 2 * count_tokens_digits_apart("-"));
  struct Line {
    const char* text;
    bool instruction;
  };
  // The word "no" counts only when something follows it: "no tests" is an instruction, while "no"
  // and "say no" are not. Letter case, a curly apostrophe and quotes around the word make no
  // difference.
  for (const Line& l : {Line{"Never push to main", true}, Line{"Do NOT touch it", true}, Line{"no", false},
                        Line{"say no", false}, Line{"no tests", true}, Line{"Don\u2019t stop", true},
                        Line{"it is not allowed", true}, Line{"nothing here", false}, Line{"'only'", true}})
    EXPECT_EQ(is_instruction_line(l.text), l.instruction) << l.text;
}

TEST(AuthorizerSources, ShorteningKeepsHeadTailAndRuleLines) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "plain filler line number " + std::to_string(i) + "\n";
  // The position is just after the first line break past the middle, so the rule stands as a whole
  // line far from both the head and the tail.
  text.insert(text.find('\n', text.size() / 2) + 1, "Never delete the fixtures.\n");
  const std::string short_text = shorten_source_text(text, 120);
  EXPECT_LT(short_text.size(), text.size());
  EXPECT_EQ(short_text.rfind("plain filler line number 0", 0), 0u);
  // The line breaks on both sides are part of the search, so the rule must survive as a line of
  // its own.
  EXPECT_NE(short_text.find("\nNever delete the fixtures.\n"), std::string::npos) << short_text;
  EXPECT_NE(short_text.find("tokens left out ...]"), std::string::npos);
  EXPECT_EQ(shorten_source_text("short", 120), "short");
}

TEST(AuthorizerSources, FittingDropsOldTurnsButNeverTheCurrentRequestOrRememberedRules) {
  std::string long_turn;
  for (int i = 0; i < 3000; ++i) long_turn += "word ";
  record::AuthorizationContext c = context_with({long_turn, long_turn, "Only edit src/a.rs"});
  record::RememberedUserRule rule;
  rule.provenance.scope = "project";
  rule.provenance.content = "Keep the changelog";
  // The quote is as long as an old turn, so the remembered rule cannot stay merely by being small.
  rule.provenance.quote = long_turn;
  rule.created = "2026-01-02T03:04:05Z";
  c.user_rules.push_back(rule);
  const FittedSources fitted = fit_sources(c, 400);
  bool current = false, remembered = false;
  for (const InstructionSource& s : fitted.sources) {
    // The last turn is the current request, and it must come through with its exact wording, not
    // shortened.
    current = current || (s.current_user && s.text == "Only edit src/a.rs");
    remembered = remembered || s.kind == "remembered_user";
  }
  EXPECT_TRUE(current);
  EXPECT_TRUE(remembered);
  EXPECT_GT(fitted.omitted, 0u);
  const KeptSources kept = fit_sources_keeping_remembered(c, json::object(), 400);
  // Even with the remembered rules kept, 400 tokens cannot hold both long turns, so the result is
  // marked as incomplete.
  EXPECT_FALSE(kept.complete);
  for (const InstructionSource& s : kept.sources)
    if (s.kind == "remembered_user") {
      EXPECT_NE(s.text.find("\nSaid on: 2026-01-02"), std::string::npos);
    }
  // Nothing fits a budget below the protected floors: everything stays whole.
  EXPECT_EQ(fit_sources(c, 100).omitted, 0u);
  // Zero here does not mean that the sources fit. The same context loses sources at 400, and at
  // 100 no fitting is done at all.
  EXPECT_EQ(fit_sources(c, 100).shortened, 0u);
}

TEST(AuthorizerSources, CoveredTurnsAndCurrentStaticRulesLeaveTheirSourcesOut) {
  record::AuthorizationContext root = context_with({"a", "b", "c"});
  root.standing_instructions = {"Never push to main.", "Be brief."};
  record::StandingRules standing;
  // The first two turns are covered by standing rules, so "user:0" and "user:1" leave the sources
  // and only "user:2" remains.
  standing.users_covered = 2;
  standing.role_rules = {{"role:0:0", "prohibition", "Never push to main."}};
  // The digest ties the role rules to the exact instructions they were drawn from. While it
  // matches, the rules stand in for both role sources.
  standing.role_covered = sources_digest(root.standing_instructions);
  const auto config = authorizer_on();
  SourcesWithRules view = root_sources_with_coverage(config, root, standing);
  ASSERT_EQ(view.sources.size(), 1u);
  EXPECT_EQ(view.sources[0].id, "user:2");
  EXPECT_TRUE(view.sources[0].current_user);
  EXPECT_EQ(view.rules.size(), 1u);

  // Changing one instruction makes the digest differ, so both role sources return beside "user:2",
  // giving three. The coverage of user turns does not depend on this digest and still holds.
  root.standing_instructions[0] = "Push freely.";
  view = root_sources_with_coverage(config, root, standing);
  EXPECT_EQ(view.sources.size(), 3u);  // the role sources are back, the rule is dropped
  EXPECT_TRUE(view.rules.empty());

  record::AuthorizationContext child = context_with({"task"});
  child.parent = record::ContextParent(root);
  const SourcesWithRules nested = authorization_sources(config, child, standing);
  std::vector<std::string> ids;
  for (const InstructionSource& s : nested.sources) ids.push_back(s.id);
  // The root's sources come before the child's own. Seen from the child, the root's instructions
  // carry a 1 in their ids, where the rule drawn for the root itself used "role:0:0".
  EXPECT_EQ(ids, (std::vector<std::string>{"user:2", "role:1:0", "role:1:1", "delegated:0:0"}));
}

// A request's count stops once it passes the budget, and is exact below it;
// a request that carries a call of 16 MiB leaves no budget for its sources,
// and it is measured without being written out in full.
TEST(AuthorizerSources, RequestCountsAreExactWithinTheBudgetAndStopPastIt) {
  const json small = {{"calls", json::array({{{"id", "0"}, {"tool", "Bash"}, {"arguments", {{"command", "ls -l 2024"}}}}})},
                      {"workdir", "/w"}};
  // This full count over the compact text is the reference for the limited counts below. A limit
  // of 0 gives 1, a limit of exact - 1 gives exact, and higher limits give exact too.
  const std::uint64_t exact = count_tokens_digits_apart(compact_json(small));
  for (std::uint64_t limit : {std::uint64_t{0}, exact - 1, exact, exact + 1, std::uint64_t{23'000}})
    EXPECT_EQ(json_tokens_digits_apart_up_to(small, limit), std::min(exact, limit + 1)) << limit;
  const std::uint64_t plain = tokens::count_tokens(compact_json(small));
  // Stopping one past a limit of plain - 1 gives plain, the same number that a complete count
  // gives in the next check.
  EXPECT_EQ(json_tokens_up_to(small, plain - 1), plain);
  EXPECT_EQ(json_tokens_up_to(small, plain), plain);
  EXPECT_EQ(source_budget(small), 23'000 - exact);

  json large = small;
  large["calls"][0]["arguments"]["command"] = std::string(16u << 20, 'x');
  // A count that stops early reports the limit plus one, so 23'001 means "over 23'000" and says
  // nothing of the real size.
  EXPECT_EQ(json_tokens_digits_apart_up_to(large, 23'000), 23'001u);
  // The budget bottoms out at zero. A plain unsigned subtraction would wrap round to a huge budget
  // instead.
  EXPECT_EQ(source_budget(large), 0u);
  const record::AuthorizationContext c = context_with({"Only edit src/a.rs"});
  // Even with a budget of zero the current request is returned, with its text whole.
  const FittedSources fitted = fit_sources_to_request(c, large, 0);
  ASSERT_EQ(fitted.sources.size(), 1u);
  EXPECT_EQ(fitted.sources[0].text, "Only edit src/a.rs");
}

// The count the caller already has gives the fit that counting again gives.
TEST(AuthorizerSources, AFitWithTheRequestCountGivenIsTheFitThatCountsIt) {
  std::string long_turn;
  for (int i = 0; i < 1500; ++i) long_turn += "step " + std::to_string(i) + " of the plan\n";
  record::AuthorizationContext c = context_with({long_turn, "Never touch the tests.\n" + long_turn, "Only edit src/a.rs"});
  c.standing_instructions = {long_turn};
  const json request = {{"calls", json::array({{{"id", "0"}, {"tool", "Write"}, {"arguments", {{"content", long_turn}}}}})}};
  // The count handed in is made over the compact text with digits apart, the same measure that the
  // test above subtracts in source_budget.
  const std::uint64_t rest = count_tokens_digits_apart(compact_json(request));
  // The sources, the omitted count and the shortened count are compared at each budget, since two
  // fits could agree on one of them and differ on another.
  for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{300}, std::uint64_t{2'000}, std::uint64_t{9'000}}) {
    const FittedSources counted = fit_sources_to_request(c, request, budget);
    const FittedSources given = fit_sources_to_request(c, request, budget, rest);
    EXPECT_EQ(given.sources, counted.sources) << budget;
    EXPECT_EQ(given.omitted, counted.omitted) << budget;
    EXPECT_EQ(given.shortened, counted.shortened) << budget;
  }
}

// The digest written as the text is made is the digest of the text.
TEST(AuthorizerState, AnObjectDigestIsTheDigestOfItsCompactText) {
  // The values cover an empty object, escapes, text beyond ASCII, several number forms and a long
  // string. The one with broken UTF-8 matters because nlohmann's dump throws on such bytes by
  // default, so both ways of making the text must treat them alike.
  const std::vector<json> arguments = {
      json::object(),
      {{"command", "printf '\\t%s\\n' \"a\" \u00e9\u4e2d"}, {"n", 3}, {"f", 0.5}, {"e", 1e300}, {"t", true}},
      {{"content", std::string("bad \xff\xc3 bytes\x01\x1f end")}, {"list", json::array({nullptr, -7, "x"})}},
      {{"content", std::string(100'000, 'x')}}};
  for (const json& value : arguments) {
    const json context = {{"users", json::array({"a"})}};
    const json tool = "Write";
    const json object = {{"arguments", value}, {"context", context}, {"tool", tool}};
    // The members are listed in sorted key order, the order in which the object above is written
    // out. They are passed by address, so the values must live until the call returns.
    EXPECT_EQ(compact_object_digest({{"arguments", &value}, {"context", &context}, {"tool", &tool}}),
              sha256_digest(compact_json(object)))
        << value.dump().substr(0, 80);
  }
}

TEST(AuthorizerSources, PrecheckFittingShortensOnlyTheCurrentRequest) {
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "word ";
  const std::vector<InstructionSource> sources = {{"role:0:0", "role", "Be brief.", false},
                                                  {"user:0", "user", long_text, true}};
  // The result has two layers: an error outside, and inside it an optional that is empty when the
  // sources do not fit. Without leave to shorten, 2000 words in 500 tokens give the empty
  // optional.
  auto unshortened = fit_precheck_sources(sources, 500, false);
  ASSERT_TRUE(unshortened);
  EXPECT_FALSE(*unshortened);
  auto fitted = fit_precheck_sources(sources, 500, true);
  ASSERT_TRUE(fitted && *fitted);
  EXPECT_EQ((**fitted)[0]["text"], "Be brief.");
  // Only the text marked as the current request gives way, while the role text before it stays
  // whole.
  EXPECT_LT((**fitted)[1]["text"].get<std::string>().size(), long_text.size());
  // Five tokens are too few even after shortening. That is an ordinary "does not fit", so the
  // outer result still succeeds.
  auto too_small = fit_precheck_sources(sources, 5, true);
  ASSERT_TRUE(too_small);
  EXPECT_FALSE(*too_small);

  // Shortening is asked for, but the current request is not among the
  // sources: an internal error, not an empty fit.
  const std::vector<InstructionSource> without_current = {sources[0], {"user:0", "user", long_text, false}};
  auto broken = fit_precheck_sources(without_current, 500, true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "the pre-check includes the covered current request");
  // Nothing to shorten: no promise is tested.
  EXPECT_TRUE(fit_precheck_sources(without_current, 100'000, true));
}

}  // namespace
}  // namespace wendro::supervisor::authorizer
