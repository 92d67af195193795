// User rules with their provenance, the authorizer's state with its standing
// rules, and the authorization context with its chain of parents.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/wendro/record/full_fixture.hpp"
#include "tests/wendro/record/record_test_util.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/record/turn_state.hpp"

namespace wendro::record {
namespace {

using test::read_error;
using test::read_ok;
using test::written;

// The seven required keys in the order the writer emits them, with no braces and no comma at
// either end. The string serves both as input and as a piece of expected output, so reordering it
// would break the comparisons of written text.
constexpr const char* kSeven =
    R"("quote":"q","session":"s","message_id":"m","content":"c","scope":"sc","project":"p","role":"r")";

// Closes the seven keys into one object, with optional members on either side. The caller brings
// the joining commas: a non-empty before has to end with one and a non-empty after has to begin
// with one, or the text is not JSON.
std::string with_seven(const std::string& before, const std::string& after = "") {
  return "{" + before + kSeven + after + "}";
}

TEST(UserRuleProvenance, KeepsEveryOtherKeyAndWritesThemInKeyOrder) {
  // Four undeclared keys stand on both sides of the declared ones, so their place in the input
  // cannot matter. The null under zeta counts as a value and is kept, not dropped.
  auto p = read_ok<UserRuleProvenance>(
      with_seven(R"("stated_in":{"b":1,"a":[2]},"zeta":null,)", R"(,"n":1.5,"arr":[1,"x"])"));
  EXPECT_EQ(p.extra.size(), 4u);
  // Expected order is the seven declared keys first, then the extras sorted by key. Sorting
  // reaches into nested objects as well: {"b":1,"a":[2]} comes back as {"a":[2],"b":1}.
  EXPECT_EQ(written(p), std::string("{") + kSeven +
                            R"(,"arr":[1,"x"],"n":1.5,"stated_in":{"a":[2],"b":1},"zeta":null})");
  test::expect_round_trip(p);
}

// The extra map can hold a key that is also a declared member, and the writer has to leave such an
// entry out. Written twice, the key would make the text unreadable, because the reader refuses a
// repeated quote as a duplicate field.
TEST(UserRuleProvenance, OtherKeysNamedLikeADeclaredKeyAreNotWrittenTwice) {
  UserRuleProvenance p = fixture::provenance(1);
  p.extra.emplace("quote", codec::JsonValue(nlohmann::json("shadow")));
  p.extra.emplace("role", codec::JsonValue(nlohmann::json(5)));
  std::string text = written(p);
  EXPECT_EQ(text.find("shadow"), std::string::npos);
  // Equality with a fresh fixture value shows that just the two colliding entries are gone, while
  // the three extras the fixture adds itself survive.
  EXPECT_EQ(read_ok<UserRuleProvenance>(text), fixture::provenance(1));

  // A remembered rule puts created into the same object as the provenance, so there created is a
  // declared key too. The rule has no created value here, and the stray extra must not be read
  // back as one.
  RememberedUserRule r{fixture::provenance(2), std::nullopt};
  r.provenance.extra.emplace("created", codec::JsonValue(nlohmann::json("stray")));
  r.provenance.extra.emplace("quote", codec::JsonValue(nlohmann::json("shadow")));
  AuthorizationContext c;
  c.user_rules = {r};
  auto back = read_ok<AuthorizationContext>(written(c));
  EXPECT_EQ(back.user_rules.at(0).provenance, fixture::provenance(2));
  EXPECT_FALSE(back.user_rules.at(0).created);
}

TEST(UserRules, ReadTheTurnListsAndRefuseBrokenOnes) {
  // The first stored rule uses the array form and the second the object form. The second has an
  // unknown key at both levels: the one inside rule is kept in extra, the one beside created is
  // passed over.
  auto t = read_ok<TurnState>(std::string(R"({"active_user_rules":[["text",)") + with_seven("") +
                              R"(]],"stored_user_rules":[[)" + with_seven("") + R"(,"2026"],{"rule":)" +
                              with_seven("", R"(,"unknown":1)") + R"(,"created":"x","unknown":1}]})");
  EXPECT_EQ(t.active_user_rules.at(0).first, "text");
  EXPECT_EQ(t.stored_user_rules.at(0).created, "2026");
  EXPECT_TRUE(t.stored_user_rules.at(0).rule.extra.empty());
  EXPECT_EQ(t.stored_user_rules.at(1).rule.extra.count("unknown"), 1u);

  // A stored rule may be an array or an object, but a provenance is accepted as an object only, so
  // seven bare strings in the right order are still refused. Declared keys are required and may
  // not repeat.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"active_user_rules":[["text"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"active_user_rules":["text"]})", "invalid type: string \"text\", expected a tuple of size 2"},
      {R"({"active_user_rules":[["t",null]]})", "invalid type: null, expected struct UserRuleProvenance"},
      {R"({"active_user_rules":[["t",["q","s","m","c","sc","p","r"]]]})",
       "invalid type: sequence, expected struct UserRuleProvenance"},
      {R"({"stored_user_rules":[{"rule":{"quote":"q","session":"s","message_id":"m","content":"c","scope":"s",)"
       R"("project":"p"},"created":"x"}]})",
       "missing field `role`"},
      {R"({"stored_user_rules":[{"rule":{"session":"s"},"created":"x"}]})", "missing field `quote`"},
      {R"({"stored_user_rules":[[)" + with_seven("") + "]]}", "invalid length 1, expected struct StoredUserRule with 2 elements"},
      {R"({"stored_user_rules":[5]})", "invalid type: integer `5`, expected struct StoredUserRule"},
      {R"({"stored_user_rules":[{"rule":)" + with_seven(R"("quote":"x",)") + R"(,"created":"x"}]})",
       "duplicate field `quote`"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_error<TurnState>(json), message);
  }
  // A third element in a pair is refused as well; here only the refusal is checked, not its
  // wording.
  EXPECT_FALSE(codec::read_json<TurnState>(R"({"active_user_rules":[["t",)" + with_seven("") + R"(,1]]})"));
}

// Pins the member order and shows that nothing is left out for being empty: the missing parent is
// written as null, and the standing rules appear with all four of their members.
TEST(AuthorizationState, EmptyStateIsWrittenWithEveryMember) {
  EXPECT_EQ(written(AuthorizationState{}),
            R"({"initialized":false,"users":[],"parent":null,"observations":[],"completed_actions":[],)"
            R"("checked":0,"blocked":0,"cached":0,"unavailable":0,)"
            R"("standing":{"users_covered":0,"rules":[],"static_key":"","role_covered":""}})");
  // Each member has a default, so an empty object and an empty array both give a fresh state. In
  // the array form members are filled by position, which makes the single true below the value of
  // initialized.
  EXPECT_EQ(read_ok<AuthorizationState>("{}"), AuthorizationState{});
  EXPECT_EQ(read_ok<AuthorizationState>("[]"), AuthorizationState{});
  AuthorizationState initialized;
  initialized.initialized = true;
  EXPECT_EQ(read_ok<AuthorizationState>("[true]"), initialized);
}

// The one list in the JSON becomes two in memory, chosen by the prefix of source_id, and the
// writer joins them again. Of the ten rules given, three start with user: and three with role:,
// and the other four are dropped.
TEST(AuthorizationState, StandingRulesAreSplitByPrefixAndWrittenUserRulesFirst) {
  auto state = read_ok<AuthorizationState>(
      R"({"standing":{"rules":[["role:a:1","scope","r1"],["user:1","prohibition","u1"],)"
      R"(["delegated:a:1","scope","d"],["user:2","scope","u2"],["role:b:2","kind-x","r2"],)"
      R"(["remembered_user:a:3","scope","m"],["usr","scope","short"],["User:3","scope","case"],)"
      R"(["user:","scope","bare"],["role:","scope","bare-role"]],"users_covered":3,"extra":1}})");
  // Reduces a rule list to its source ids, so that one comparison checks both the selection and
  // the order.
  auto ids = [](const std::vector<StandingRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.source_id);
    return out;
  };
  // The match is on the exact, case-sensitive prefix with its colon: usr, User:3 and
  // remembered_user:a:3 do not qualify, while a bare user: does. Input order is kept within each
  // list.
  EXPECT_EQ(ids(state.standing.rules), (std::vector<std::string>{"user:1", "user:2", "user:"}));
  EXPECT_EQ(ids(state.standing.role_rules), (std::vector<std::string>{"role:a:1", "role:b:2", "role:"}));
  EXPECT_EQ(state.standing.role_rules.at(1).kind, "kind-x");
  std::string text = written(state);
  // The input began with role:a:1, yet the joined list opens with user:1. Reading that text splits
  // it into the same two lists, so the regrouping happens once and later round trips are stable.
  EXPECT_NE(text.find(R"("standing":{"users_covered":3,"rules":[{"source_id":"user:1")"), std::string::npos);
  EXPECT_EQ(read_ok<AuthorizationState>(text), state);
  test::expect_round_trip(state);
}

// Strictness differs by type. Standing rules refuse an unknown key, while the object that holds
// them ignores one, as the extra key in the test above shows. A member that may be absent is not
// thereby nullable: standing can be left out but not set to null.
TEST(AuthorizationState, RefusesWhatBreaksTheLayout) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "invalid type: null, expected struct AuthorizationState"},
      {R"({"standing":null})", "invalid type: null, expected struct SavedStandingRules"},
      {R"({"checked":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"checked":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"standing":{"rules":[{"source_id":"user:1","kind":"scope","quote":"q","id":3}]}})",
       "unknown field `id`, expected one of `source_id`, `kind`, `quote`"},
      {R"({"standing":{"rules":[["user:1","scope"]]}})", "invalid length 2, expected struct StandingRule with 3 elements"},
      {R"({"standing":{"rules":[{"source_id":"user:1","quote":"q"}]}})", "missing field `kind`"},
      {R"({"observations":[{"tool":"t","reason":"r","user_source":"u","user_quote":"q"}]})",
       "missing field `arguments`"},
      {R"({"observations":[["t",{},"r","u"]]})", "invalid length 4, expected struct Observation with 5 elements"},
      {R"({"users":[["u1"]]})", "invalid length 1, expected struct UserInstruction with 3 elements"},
      {R"({"completed_actions":[["c","t",null,true,"/w"]]})",
       "invalid length 5, expected struct CompletedAction with 6 elements"},
      {R"({"completed_actions":[{"call_id":"c","tool":"t","succeeded":"true","workdir":"/","output_untrusted":""}]})",
       "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_error<AuthorizationState>(json), message);
  }
  // Two values at the edge of what is accepted: the largest u64 is read exactly, and an
  // observation's arguments may be null as long as the key is there. The unknown x in the
  // observation is ignored.
  auto max = read_ok<AuthorizationState>(R"({"checked":18446744073709551615,"observations":[)"
                                         R"({"tool":"t","arguments":null,"reason":"r","user_source":"u","user_quote":"q","x":1}]})");
  EXPECT_EQ(max.checked, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(max.observations.at(0).arguments.is_null());
}

TEST(AuthorizationContext, ReadsItsFormsAndDefaults) {
  // Leaves out parent, user_rules and completed_actions, which have defaults. The verification
  // policy and the memories are required even when they say nothing, as the refusals further down
  // show.
  auto minimal = read_ok<AuthorizationContext>(
      R"({"users":[],"standing_instructions":[],"verification_policy":"allowed","memories":"","resolved_task":null})");
  EXPECT_FALSE(minimal.resolved_task);
  EXPECT_FALSE(minimal.parent);
  EXPECT_TRUE(minimal.user_rules.empty());

  // The array form has eight places, and the last two may be missing, so six elements are enough
  // and five are refused below.
  auto six = read_ok<AuthorizationContext>(R"([[],null,[],null,"unspecified",""])");
  EXPECT_TRUE(six.completed_actions.empty());
  // Covers the policy written as a one-key object with a null value, which reads like the plain
  // string, and a parent context nested inside another.
  auto nested = read_ok<AuthorizationContext>(
      R"({"users":[{"id":"u1","text":"t"}],"standing_instructions":["s"],"verification_policy":{"forbidden":null},)"
      R"("memories":"m","parent":{"users":[],"standing_instructions":[],"verification_policy":"allowed","memories":""},)"
      R"("completed_actions":[{"call_id":"c","tool":"t","succeeded":false,"workdir":"/","output_untrusted":"o"}]})");
  ASSERT_TRUE(nested.parent);
  EXPECT_EQ(nested.users.at(0).transcript_key, "");
  // An action without arguments reads as no value and is written back as an explicit null, so this
  // text grows by a key when it is saved.
  EXPECT_FALSE(nested.completed_actions.at(0).arguments);
  EXPECT_NE(written(nested).find(R"("arguments":null,"succeeded":false)"), std::string::npos);

  // The reported length is the position of the first element that is absent and has no default,
  // not the size of the array. For [[]] the second place can be defaulted and the third cannot,
  // hence length 2 for an array of one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([[],null,[],null,"unspecified"])", "invalid length 5, expected struct AuthorizationContext with 8 elements"},
      {"[[]]", "invalid length 2, expected struct AuthorizationContext with 8 elements"},
      {"[]", "invalid length 0, expected struct AuthorizationContext with 8 elements"},
      {R"({"users":[],"standing_instructions":[],"verification_policy":"allowed"})", "missing field `memories`"},
      {R"({"users":[],"standing_instructions":[],"verification_policy":"Forbidden","memories":""})",
       "unknown variant `Forbidden`, expected one of `unspecified`, `forbidden`, `allowed`"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_error<AuthorizationContext>(json), message);
  }
}

// One flat JSON object fills two levels in memory: created goes to the rule itself, and the
// remaining keys go to its provenance.
TEST(RememberedUserRule, SharesOneObjectWithItsProvenance) {
  // Leaves the object open after a comma. Each text appended to it has to supply the user_rules
  // member and the closing brace.
  const std::string head = R"({"users":[],"standing_instructions":[],"verification_policy":"allowed","memories":"",)";
  auto c = read_ok<AuthorizationContext>(head + R"("user_rules":[)" +
                                         with_seven(R"("created":"2026-01-01","stated_in":{"x":1},)", R"(,"note":7)") +
                                         "," + with_seven(R"("created":null,)") + "]}");
  EXPECT_EQ(c.user_rules.at(0).created, "2026-01-01");
  // Only stated_in and note are extras. A created value that leaked into the map would make this
  // three and would be at risk of being written twice.
  EXPECT_EQ(c.user_rules.at(0).provenance.extra.size(), 2u);
  EXPECT_FALSE(c.user_rules.at(1).created);
  std::string text = written(c);
  // Written order is the seven keys, the sorted extras, then created at the very end. The second
  // rule's null created is left out altogether, so its object closes right after the seven keys.
  EXPECT_NE(text.find(std::string(kSeven) + R"(,"note":7,"stated_in":{"x":1},"created":"2026-01-01"})"),
            std::string::npos);
  EXPECT_NE(text.find(std::string(kSeven) + "}"), std::string::npos);

  // A repeated key is reported before its value is looked at: the second role holds the number 7,
  // yet the error names the duplicate and not the wrong type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("user_rules":[["q","s","m","c","sc","p","r"]]})",
       "invalid type: sequence, expected struct RememberedUserRule"},
      {R"("user_rules":[{"quote":"q","session":"s","message_id":"m","content":"c","scope":"s","project":"p"}]})",
       "missing field `role`"},
      {R"("user_rules":[)" + with_seven(R"("created":"a","created":"b",)") + "]}", "duplicate field `created`"},
      {R"("user_rules":[)" + with_seven(R"("quote":"x",)") + "]}", "duplicate field `quote`"},
      {R"("user_rules":[)" + with_seven(R"("created":5,)") + "]}", "invalid type: integer `5`, expected a string"},
      {R"("user_rules":[)" + with_seven("", R"(,"role":7)") + "]}", "duplicate field `role`"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_error<AuthorizationContext>(head + json), message);
  }
}

TEST(AuthorizationContext, ParentChainRoundTripsAndDepthIsBounded) {
  // The fixture's state carries contexts of level 3, 2 and 1 nested in that order, so there are
  // exactly three parents to follow.
  AuthorizationState state = fixture::full_info().authorization;
  std::string text = written(state);
  auto back = read_ok<AuthorizationState>(text);
  // The links are tested from the outside in, so the chain stops at a missing one before it is
  // dereferenced, and ASSERT ends the test before the next line relies on all three.
  ASSERT_TRUE(back.parent && back.parent->parent && back.parent->parent->parent);
  EXPECT_FALSE(back.parent->parent->parent->parent);
  EXPECT_EQ(back, state);
  test::expect_round_trip(state);

  // A chain deeper than the nesting limit is refused, not followed down the stack.
  std::string deep;
  // Each pass opens one more object inside the parent member of the last. The matching 5000 braces
  // close them, so the text is well formed and depth is the only ground for refusal.
  for (int i = 0; i < 5000; ++i) deep += R"({"users":[],"standing_instructions":[],"verification_policy":"allowed","memories":"","parent":)";
  deep += "null" + std::string(5000, '}');
  EXPECT_EQ(read_error<AuthorizationContext>(deep), "recursion limit exceeded");

  // A long chain built in memory is taken apart without deep recursion.
  AuthorizationContext top;
  // Each pass moves the whole chain built so far into the parent of a new context, so building
  // never copies it. The check comes when top goes out of scope: there is no expectation, and
  // destroying 100,000 links with nested destructor calls could exhaust the stack.
  for (int i = 0; i < 100000; ++i) {
    AuthorizationContext next;
    next.parent = ContextParent(std::move(top));
    top = std::move(next);
  }
}

}  // namespace
}  // namespace wendro::record
