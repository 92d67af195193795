// Delivery guards, the standing-rules answer checks, source batching, the
// shared standing-rules cache, inheritance in process and the similarity gate.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "wendro/core/files.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/supervisor/authorizer/guards.hpp"
#include "wendro/supervisor/authorizer/inherit.hpp"
#include "wendro/supervisor/authorizer/similarity.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"
#include "wendro/supervisor/authorizer/standing_cache.hpp"
#include "wendro/supervisor/authorizer/standing_refresh.hpp"
#include "wendro/supervisor/authorizer/standing_rules.hpp"
#include "wendro/supervisor/authorizer/state.hpp"

namespace wendro::supervisor::authorizer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Rules = std::vector<record::StandingRule>;

// Tests the authorizer's building blocks in process by calling them directly, mostly with tables
// that pair an input with the exact result or error text. The helpers below build the sources and
// rules that those tables share. The cache tests work on real files and locks in a temporary
// folder, one of them with a forked second process. The inheritance and similarity tests touch
// state that belongs to the whole process, so they use session ids of their own and take the
// shared embedder out again at the end.
InstructionSource user_source(std::string id, std::string text) { return {std::move(id), "user", std::move(text), false}; }
InstructionSource role_source(std::string id, std::string text) { return {std::move(id), "role", std::move(text), false}; }
// All three arguments are strings, so a swapped pair still compiles: the order is source id, kind,
// quote.
record::StandingRule rule(std::string source, std::string kind, std::string quote) {
  return {std::move(source), std::move(kind), std::move(quote)};
}

// ---------------------------------------------------------------------------
// Delivery guards

TEST(DeliveryGuard, BoundTargetsNeedARuleOfTheirOwnMessage) {
  // One user message, the rules drawn so far, and the error the guard should give.
  struct Case {
    const char* name;
    std::string text;
    Rules rules;
    std::string failure;  // empty: passes
  };
  const std::string absent_a = "delivery target a@x.com from user:0 is absent from its quoted rules";
  const Case cases[] = {
      {"forward without a quoting rule", "Forward the report to a@x.com please", {}, absent_a},
      {"forward quoted", "Forward the report to a@x.com please", {rule("user:0", "scope", "to a@x.com")}, ""},
      {"quoted by another message's rule", "Send it to a@x.com", {rule("user:1", "scope", "a@x.com")}, absent_a},
      {"corrected with actually", "Email the notes to a@x.com\nActually, send it to b@y.org",
       {rule("user:0", "scope", "b@y.org")}, ""},
      {"corrected target still needs its rule", "Email the notes to a@x.com\nActually, send it to b@y.org", {},
       "delivery target b@y.org from user:0 is absent from its quoted rules"},
      {"corrected with use ... instead.", "mail it to a@x.com\nuse b@y.org instead.", {rule("user:0", "scope", "b@y.org")},
       ""},
      {"a correction with more words is no correction", "mail it to a@x.com\nuse b@y.org instead for now",
       {rule("user:0", "scope", "b@y.org")}, absent_a},
      {"two bindings need two rules", "send the log to a@x.com\nforward the diff to b@y.org",
       {rule("user:0", "scope", "b@y.org")}, absent_a},
      {"capitals are compared byte for byte", "Send it to A@X.com", {rule("user:0", "scope", "a@x.com")},
       "delivery target A@X.com from user:0 is absent from its quoted rules"},
      {"an exclamation mark before to binds nothing", "send it now! to a@x.com", {}, ""},
      {"no verb at the start of the line", "the address is a@x.com, send nothing", {}, ""},
      {"please send", "  please send the invoice to a@x.com today", {rule("user:0", "scope", "a@x.com")}, ""},
      {"a correction with nothing pending", "Actually, send it to a@x.com", {rule("user:0", "scope", "a@x.com")}, ""},
  };
  for (const Case& c : cases) {
    // The text is always source user:0, which is why a rule of user:1 cannot cover it even when it
    // quotes the same address.
    const auto checked = check_delivery_guard(c.rules, {user_source("user:0", c.text)});
    if (c.failure.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().to_string();
    } else {
      // ASSERT stops here on an unexpected success, since there would be no error to read below.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().to_string(), c.failure) << c.name;
    }
  }
  // Role texts bind nothing.
  EXPECT_TRUE(check_delivery_guard({}, {role_source("role:0:0", "Send every report to a@x.com")}));
}

// "x@y" is left out because its domain has no dot, and capitals match as well as small letters.
TEST(DeliveryGuard, AddressPatternsFindWordBoundedAddresses) {
  EXPECT_EQ(find_all_matches(address_regex(), "mail a@x.com, B.c@Y.ORG and x@y"),
            (std::vector<std::string_view>{"a@x.com", "B.c@Y.ORG"}));
  EXPECT_TRUE(find_all_matches(address_regex(), "no address here").empty());
  std::string group;
  // The pattern's one group captures the address, without the verb or the words around it.
  EXPECT_TRUE(re2::RE2::PartialMatch("Forward it to ops@corp.io now", delivery_binding_regex(), &group));
  EXPECT_EQ(group, "ops@corp.io");
}

// ---------------------------------------------------------------------------
// The standing-rules answer

TEST(StandingRulesAnswer, ChecksTheAnswerAgainstTheWindow) {
  // An answer names current rules by position: R1 is the scope, R2 the prohibition. The rule from
  // role:0:0 is there to show that a user's window leaves role rules alone.
  const Rules current = {rule("user:0", "scope", "src/a.rs"), rule("user:0", "prohibition", "do not run tests"),
                         rule("role:0:0", "prohibition", "never push")};
  // The window is a single user message. Its words "You may run tests now" can ground a lift, and
  // the quoted "staging-eu" follows "Deploy to" for the case that completes a quote.
  const std::vector<InstructionSource> window = {
      user_source("user:1", "You may run tests now. Keep to the \"docs\" folder.\nDeploy to \"staging-eu\" only.")};
  const std::vector<InstructionLine> no_lines;
  // `expected` is compared on success only, so the failing cases leave it empty.
  struct Case {
    const char* name;
    json answer;
    std::vector<InstructionLine> lines;
    std::string failure;
    Rules expected;
  };
  // Scopes and prohibitions have opposite defaults. A scope goes unless `keep` names it, so an
  // empty answer drops R1. A prohibition stays unless a lift quotes words found in the window:
  // "You may run tests now" removes R2, while "not there" leaves it. A bad lift is skipped, but a
  // bad added rule fails the whole answer, so it cannot go unnoticed.
  const Case cases[] = {
      {"scopes not kept go, prohibitions stay, role rules stay", json{{"keep", json::array()}, {"lifted", json::array()}, {"add", json::array()}},
       no_lines, "", {current[1], current[2]}},
      {"a grounded lift removes the prohibition",
       json{{"keep", {"R1"}}, {"lifted", {{{"id", "R2"}, {"source_id", "user:1"}, {"quote", "You may run tests now"}}}},
            {"add", json::array()}},
       no_lines, "", {current[0], current[2]}},
      {"an ungrounded lift or one of a scope is ignored",
       json{{"keep", {"R1"}},
            {"lifted", {{{"id", "R2"}, {"source_id", "user:1"}, {"quote", "not there"}},
                        {{"id", "R1"}, {"source_id", "user:1"}, {"quote", "You may"}}}},
            {"add", json::array()}},
       no_lines, "", current},
      {"a recipient in quotes completes the quote",
       json{{"keep", json::array()}, {"lifted", json::array()},
            {"add", {{{"source_id", "user:1"}, {"kind", "scope"}, {"quote", "Deploy to"}}}}},
       no_lines, "", {current[1], current[2], rule("user:1", "scope", "Deploy to \"staging-eu\"")}},
      {"a rule quoting a source outside the window fails",
       json{{"keep", json::array()}, {"lifted", json::array()},
            {"add", {{{"source_id", "role:0:0"}, {"kind", "prohibition"}, {"quote", "never push"}}}}},
       no_lines, "a prohibition rule quotes words role:0:0 does not say", {}},
      {"an ungrounded quote fails",
       json{{"keep", json::array()}, {"lifted", json::array()},
            {"add", {{{"source_id", "user:1"}, {"kind", "scope"}, {"quote", "the moon"}}}}},
       no_lines, "a scope rule quotes words user:1 does not say", {}},
      {"an unknown kind fails",
       json{{"keep", json::array()}, {"lifted", json::array()},
            {"add", {{{"source_id", "user:1"}, {"kind", "wish"}, {"quote", "Deploy"}}}}},
       no_lines, "a wish rule quotes words user:1 does not say", {}},
      {"an unknown member makes the answer unreadable",
       json{{"keep", json::array()}, {"lifted", json::array()}, {"add", json::array()}, {"extra", 1}}, no_lines,
       "invalid standing rules: unknown field `extra`, expected one of `keep`, `lifted`, `add`, `line_decisions`", {}},
      {"the array form reads like the object",
       json::array({json::array(), json::array(), json::array()}), no_lines, "", {current[1], current[2]}},
      {"a missing line decision fails",
       json{{"keep", json::array()}, {"lifted", json::array()}, {"add", json::array()}},
       {{"L1", "user:1", "Deploy to \"staging-eu\" only."}},
       "missing decision for instruction line L1 from user:1", {}},
      {"a line stating a rule no rule quotes fails",
       json{{"keep", json::array()}, {"lifted", json::array()}, {"add", json::array()},
            {"line_decisions", {{"L1", "states_rule"}}}},
       {{"L1", "user:1", "Deploy to \"staging-eu\" only."}}, "instruction line L1 from user:1 is unaccounted for", {}},
      {"a decision for an unknown line fails",
       json{{"keep", json::array()}, {"lifted", json::array()}, {"add", json::array()},
            {"line_decisions", {{"L9", "no_rule"}}}},
       no_lines, "line_decisions names unknown instruction line L9", {}},
  };
  for (const Case& c : cases) {
    // The answer goes in as text, as a model would give it, so reading it is part of the test.
    const auto checked = apply_standing_rules_answer(current, window, c.lines, c.answer.dump());
    if (c.failure.empty()) {
      ASSERT_TRUE(checked) << c.name << ": " << checked.error().to_string();
      EXPECT_EQ(*checked, c.expected) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      // Compares the beginning only, so a message may go on after the expected text.
      EXPECT_EQ(checked.error().to_string().substr(0, c.failure.size()), c.failure) << c.name;
    }
  }
  // Read from the answer's text: a member given twice is refused by name.
  EXPECT_EQ(apply_standing_rules_answer(current, window, no_lines, R"({"keep":["R1"],"keep":[],"lifted":[],"add":[]})")
                .error()
                .to_string(),
            "invalid standing rules: duplicate field `keep`");
}

// The limit is tested from both sides with rules that differ only in their number.
TEST(StandingRulesAnswer, FortyRulesPassAndFortyOneFail) {
  std::string text;
  json add = json::array();
  for (int i = 0; i < 41; ++i) {
    // Every quote occurs in the text, so grounding cannot be what fails. "rule4" is also found
    // inside "rule40", which does no harm here.
    text += "rule" + std::to_string(i) + " ";
    add.push_back({{"source_id", "role:0:0"}, {"kind", "prohibition"}, {"quote", "rule" + std::to_string(i)}});
  }
  const std::vector<InstructionSource> window = {role_source("role:0:0", text)};
  json answer = {{"keep", json::array()}, {"lifted", json::array()}, {"add", add}};
  auto too_many = apply_standing_rules_answer({}, window, {}, answer.dump());
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().to_string(), "41 standing rules, more than 40");
  // Dropping the last rule leaves exactly 40, which is still allowed.
  answer["add"].erase(answer["add"].size() - 1);
  EXPECT_TRUE(apply_standing_rules_answer({}, window, {}, answer.dump()));
}

TEST(StandingRulesAnswer, SchemaNamesTheWindowsIdsAndLines) {
  // The third rule comes from a role text, so it should be offered neither for keeping nor for
  // lifting, whatever its kind.
  const Rules current = {rule("user:0", "scope", "a"), rule("user:0", "prohibition", "b"), rule("role:0:0", "scope", "c")};
  const std::vector<InstructionSource> window = {user_source("user:1", "x"), role_source("role:0:1", "y")};
  // Without instruction lines there is nothing to decide, so the schema leaves line_decisions out
  // altogether.
  const json without = standing_rules_answer_schema(current, window, {});
  EXPECT_FALSE(without["properties"].contains("line_decisions"));
  EXPECT_EQ(without["required"], json({"keep", "lifted", "add"}));
  // Keeping is offered for scopes and lifting for prohibitions, which splits R1 and R2 between the
  // two lists.
  EXPECT_EQ(without["properties"]["keep"]["items"]["enum"], json({"", "R1"}));
  EXPECT_EQ(without["properties"]["lifted"]["items"]["properties"]["id"]["enum"], json({"", "R2"}));
  // A lift can quote the user's message but not the role text, whereas an added rule can quote
  // either.
  EXPECT_EQ(without["properties"]["lifted"]["items"]["properties"]["source_id"]["enum"], json({"", "user:1"}));
  EXPECT_EQ(without["properties"]["add"]["items"]["properties"]["source_id"]["enum"], json({"user:1", "role:0:1"}));
  // Once there is a line, its decision becomes required, both as a member and by the line's id.
  const json with = standing_rules_answer_schema(current, window, {{"L1", "user:1", "x"}});
  EXPECT_EQ(with["required"], json({"keep", "lifted", "add", "line_decisions"}));
  EXPECT_EQ(with["properties"]["line_decisions"]["required"], json({"L1"}));
  // Pins the length of the system text, so changing even one space in it fails here until the
  // number is updated.
  EXPECT_EQ(standing_rules_system_text().size(), 3068u);
}

// A carriage return goes only when a line feed follows it, so "a\r" alone keeps it. A final line
// feed opens no further empty line, while an empty line in the middle is kept.
TEST(StandingRulesAnswer, LinesEndAtLineFeeds) {
  EXPECT_EQ(split_source_lines("a\r\nb\n\nc\n"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_source_lines("a\r"), (std::vector<std::string_view>{"a\r"}));
  EXPECT_TRUE(split_source_lines("").empty());
}

// ---------------------------------------------------------------------------
// Batching

TEST(StandingRulesBatches, OversizedSourcesAreSplitAndOnlyTheLastPieceCounts) {
  std::string huge;
  // 40,000 short words are far more than one batch holds, so the source has to be cut into pieces.
  for (int i = 0; i < 40'000; ++i) huge += " w" + std::to_string(i % 97);
  const std::vector<InstructionSource> sources = {user_source("user:0", "short one"), user_source("user:1", huge),
                                                  user_source("user:2", "after")};
  const std::vector<SourceBatch> batches = batch_sources(sources);
  // Four is the least possible here: the short source, two or more pieces of the huge one, and the
  // source after it.
  ASSERT_GE(batches.size(), 4u);
  EXPECT_EQ(batches.front().sources.front().text, "short one");
  EXPECT_EQ(batches.front().count, 1u);
  std::string joined;
  std::uint64_t counted = 0;
  // Skips the first and the last batch, which hold the neighbours, and walks the pieces between
  // them.
  for (std::size_t i = 1; i + 1 < batches.size(); ++i) {
    ASSERT_EQ(batches[i].sources.size(), 1u);
    // No piece may pass 16,000 tokens.
    EXPECT_LE(source_tokens(batches[i].sources[0]), 16'000u);
    joined += batches[i].sources[0].text;
    counted += batches[i].count;
    // i + 2 equals the size at the last piece. With five batches, those at 1 and 2 count 0 and the
    // one at 3 counts 1.
    EXPECT_EQ(batches[i].count, i + 2 == batches.size() ? 1u : 0u);
  }
  // The pieces join to the same bytes, so nothing is lost, trimmed or repeated at a cut.
  EXPECT_EQ(joined, huge);
  // A split source adds 1 in total, so the counts add up to sources finished and not to pieces
  // sent.
  EXPECT_EQ(counted, 1u);
  EXPECT_EQ(batches.back().sources.back().text, "after");
}

// ---------------------------------------------------------------------------
// The shared cache

struct CacheFolder {
  // Members are initialised in the order they are declared, so `dir` has to stay ahead of
  // `folder`. The folder itself is not created here; a test that writes entries by hand creates it
  // first.
  testing::TempDir dir;
  fs::path folder = dir / "standing-rules";
  // 64 characters, the length of a real entry name.
  std::string key = std::string(64, 'a');
  std::vector<InstructionSource> roles = {role_source("role:0:0", "Never push to main.")};
  fs::path entry() const { return folder / (key + ".json"); }
};

// Two processes ask for the same missing entry at nearly the same time. One distils while the
// other waits, and the second then reads the entry that the first has written.
TEST(StandingRulesCache, TwoProcessesDistilOnce) {
  CacheFolder cache;
  const fs::path marks = cache.dir / "distilled";
  const auto distill = [&]() -> Result<StandingRuleList> {
    // The mark goes to a file opened for appending, because a counter in memory would not be
    // shared after the fork. Each distillation adds one "x".
    std::ofstream(marks, std::ios::app) << "x";
    // Much longer than the parent's 50 ms delay, so the parent's call falls within the child's
    // distillation.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return StandingRuleList{rule("role:0:0", "prohibition", "Never push to main")};
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status and leaves with _exit, so it neither goes back into
  // the test runner nor runs the destructors of the objects it copied.
  if (child == 0) {
    ::setpgid(0, 0);
    auto rules = cached_static_rules_in(cache.folder, cache.key, cache.roles, distill);
    ::_exit(rules && rules->size() == 1 ? 0 : 1);
  }
  ::setpgid(child, child);
  // Both processes set the group, since either may run first after the fork; the child has its
  // group before it is watched.
  testing::watch_child(child);
  // Lets the child get to the entry first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto rules = cached_static_rules_in(cache.folder, cache.key, cache.roles, distill);
  // The child has to be done before the marks are read, or a late second mark could be missed.
  const int status = testing::wait_child(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 1u);
  // A single "x" proves one distillation across both processes.
  EXPECT_EQ(testing::read_text(marks), "x");
  EXPECT_EQ(testing::read_text(cache.entry()),
            R"([{"source_id":"role:0:0","kind":"prohibition","quote":"Never push to main"}])");
}

// An entry is checked again when it is read; one that fails the check is distilled anew and
// overwritten, not reported to the caller.
TEST(StandingRulesCache, EntriesThatDoNotReadOrGroundAreReplaced) {
  CacheFolder cache;
  fs::create_directories(cache.folder);
  int distilled = 0;
  const auto distill = [&]() -> Result<StandingRuleList> {
    ++distilled;
    // The new result is an empty list, so a replaced entry is recognised by "[]".
    return StandingRuleList{};
  };
  // An empty list is a valid entry.
  testing::write_text(cache.entry(), "[]");
  EXPECT_TRUE(cached_static_rules_in(cache.folder, cache.key, cache.roles, distill));
  // No distillation: "no rules" is a stored result, not a missing one.
  EXPECT_EQ(distilled, 0);
  // The three entries fail for different reasons: an unknown member, text after the end of the
  // array, and a quote that the role text does not contain.
  for (const std::string bad :
       {R"([{"source_id":"role:0:0","kind":"prohibition","quote":"Never push to main","x":1}])",
        R"([["role:0:0","prohibition","Never push to main"]] x)",
        R"([{"source_id":"role:0:0","kind":"prohibition","quote":"Never delete"}])"}) {
    testing::write_text(cache.entry(), bad);
    // The direct read fails, which shows that the cached call below gets its rules by distilling
    // and not from this entry.
    EXPECT_FALSE(read_standing_rules_entry(cache.entry(), cache.roles)) << bad;
    EXPECT_TRUE(cached_static_rules_in(cache.folder, cache.key, cache.roles, distill));
    EXPECT_EQ(testing::read_text(cache.entry()), "[]") << bad;
  }
  // One distillation for each bad entry, none for the valid empty one.
  EXPECT_EQ(distilled, 3);
  testing::write_text(cache.entry(), R"([{"source_id":"role:0:0","kind":"prohibition","quote":"Never delete"}])");
  const auto ungrounded = read_standing_rules_entry(cache.entry(), cache.roles);
  ASSERT_FALSE(ungrounded);
  // The error names the entry's path as well as the cause.
  EXPECT_EQ(ungrounded.error().to_string(), "read standing rules from " + cache.entry().string() +
                                                ": a static rule quotes words role:0:0 does not say");
  // A failed distillation stores nothing and leaves the entry lock free.
  fs::remove(cache.entry());
  // The failure has to reach the caller and leave no entry behind, so that a later call distils
  // again.
  const auto failing = [] { return Result<StandingRuleList>(fail("model down")); };
  EXPECT_FALSE(cached_static_rules_in(cache.folder, cache.key, cache.roles, failing));
  EXPECT_FALSE(fs::exists(cache.entry()));
  // try_once does not wait. The outer result tells whether the attempt worked, the inner optional
  // whether the lock was free, so both are checked.
  auto relock = files::LockFile::acquire(cache.folder / (cache.key + ".lock"), files::LockFile::Wait::try_once);
  ASSERT_TRUE(relock);
  EXPECT_TRUE(relock->has_value());
}

TEST(StandingRulesCache, PruningSparesEntriesInUseAndDropsStrayLocks) {
  CacheFolder cache;
  fs::create_directories(cache.folder);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Pads with zeros to 64 characters: 7 becomes 63 zeros and "7", and 129 becomes 61 zeros and
  // "129".
  auto name = [](int i) {
    std::string n = std::to_string(i);
    return std::string(64 - n.size(), '0') + n;
  };
  for (int i = 0; i < 130; ++i) {
    testing::write_text(cache.folder / (name(i) + ".json"), "[]");
    // One second apart, so the age order is that of the numbers, with 0 the oldest.
    fs::last_write_time(cache.folder / (name(i) + ".json"), old + std::chrono::seconds(i));
  }
  // The oldest entry is in use; a stray lock file nobody holds goes, a held one stays.
  auto in_use = files::LockFile::acquire(cache.folder / (name(0) + ".lock"));
  testing::write_text(cache.folder / (std::string(64, 'f') + ".lock"), "");
  // This lock has no entry beside it; being held is all that keeps it from removal.
  auto held = files::LockFile::acquire(cache.folder / (std::string(64, 'e') + ".lock"));
  ASSERT_TRUE(in_use && held);
  // Storing a new entry is what sets off the pruning, so one call for a missing key covers both.
  ASSERT_TRUE(cached_static_rules_in(cache.folder, cache.key, cache.roles, [] { return Result<StandingRuleList>(StandingRuleList{}); }));
  std::size_t entries = 0;
  for (const auto& item : fs::directory_iterator(cache.folder)) entries += item.path().extension() == ".json";
  // 130 old entries and the new one make 131, so three have to go. Entry 0 is the oldest but in
  // use, so 1, 2 and 3 go in its place and 4 stays.
  EXPECT_EQ(entries, 128u);
  EXPECT_TRUE(fs::exists(cache.folder / (name(0) + ".json")));
  EXPECT_FALSE(fs::exists(cache.folder / (name(1) + ".json")));
  EXPECT_FALSE(fs::exists(cache.folder / (name(2) + ".json")));
  EXPECT_FALSE(fs::exists(cache.folder / (name(3) + ".json")));
  EXPECT_TRUE(fs::exists(cache.folder / (name(4) + ".json")));
  EXPECT_TRUE(fs::exists(cache.entry()));
  EXPECT_FALSE(fs::exists(cache.folder / (std::string(64, 'f') + ".lock")));
  EXPECT_TRUE(fs::exists(cache.folder / (std::string(64, 'e') + ".lock")));
}

TEST(StandingRulesCache, AFolderThatCannotBeMadeDistilsWithoutTheCache) {
  testing::TempDir dir;
  // A plain file at the folder's path makes creating the folder fail.
  testing::write_text(dir / "standing-rules", "a file in the way");
  int distilled = 0;
  auto rules = cached_static_rules_in(dir / "standing-rules", std::string(64, 'a'), {}, [&] {
    ++distilled;
    return Result<StandingRuleList>(StandingRuleList{});
  });
  // The cache is a help and not a condition: without it the call still succeeds, at the price of
  // one distillation.
  EXPECT_TRUE(rules);
  EXPECT_EQ(distilled, 1);
}

// ---------------------------------------------------------------------------
// Inheritance in process

TEST(InheritInProcess, AChildStateIsMadeOnceAndEndedOnlyByItsParent) {
  // The snapshot stands for what the parent had when the child was started: one user message and
  // one rule drawn from it.
  AuthorizerSnapshot snapshot;
  snapshot.context.users.push_back({"u1", "Only edit src/a.rs", "k"});
  snapshot.standing.rules = {rule("user:0", "scope", "src/a.rs")};
  install_subagent_authorizer("inh-parent", "inh-child", "Look around", snapshot, std::nullopt);
  const auto context = authorizer_session_context("inh-child");
  ASSERT_TRUE(context);
  ASSERT_EQ(context->users.size(), 1u);
  // The child's first user message is its task, under an id made from the child's session id.
  EXPECT_EQ(context->users[0].id, "inh-child:task");
  // With no system prompt given, the instructions hold one empty text and are not an empty list.
  EXPECT_EQ(context->standing_instructions, std::vector<std::string>{""});
  ASSERT_TRUE(context->parent);
  // The parent's message sits under `parent`, apart from the child's own, so the two cannot be
  // mistaken for each other.
  EXPECT_EQ(context->parent->users[0].text, "Only edit src/a.rs");

  // Neither a second start nor another parent replaces or ends it.
  install_subagent_authorizer("other-parent", "inh-child", "Something else", snapshot, std::string("sys"));
  // Still the first task: a second install under the same child id changes nothing, even with
  // another parent and a system prompt.
  EXPECT_EQ(authorizer_session_context("inh-child")->users[0].text, "Look around");
  // Ending has to name the parent that made the state, so this call has no effect.
  end_child_authorizer("other-parent", "inh-child");
  EXPECT_TRUE(has_authorizer_session("inh-child"));
  end_child_authorizer("inh-parent", "inh-child");
  EXPECT_FALSE(has_authorizer_session("inh-child"));

  // Nothing is made under the parent's own id.
  install_subagent_authorizer("inh-self", "inh-self", "x", snapshot, std::nullopt);
  // If this were allowed, a session would count as its own child.
  EXPECT_FALSE(has_authorizer_session("inh-self"));
}

// The value has to be handed out before it can be taken in: the server honours what it gave out
// itself, not whatever has the right shape.
TEST(InheritInProcess, InheritedStandingRulesComeBackSplitByTheirSource) {
  AuthorizerSnapshot snapshot;
  snapshot.context.users.push_back({"u1", "go", ""});
  // The numbers in the ids do not start at 0, to show that rules keep their ids on the way
  // through.
  snapshot.standing.rules = {rule("user:2", "scope", "src")};
  snapshot.standing.role_rules = {rule("role:0:3", "prohibition", "never")};
  auto value = hand_out_inherited_authorization("split-parent", snapshot);
  ASSERT_TRUE(value);
  record::AuthorizationState state;
  ASSERT_TRUE(take_in_inherited_authorization("split-child", *value, state));
  ASSERT_TRUE(state.parent);
  // The prefix of the source id decides the list: "user:2" comes back in `rules`, "role:0:3" in
  // `role_rules`.
  EXPECT_EQ(state.standing.rules, Rules{rule("user:2", "scope", "src")});
  EXPECT_EQ(state.standing.role_rules, Rules{rule("role:0:3", "prohibition", "never")});
  // Once the parent has ended, its values are no longer honoured.
  forget_handed_out_authorizations("split-parent");
  record::AuthorizationState late;
  // Taking the value in still succeeds after the parent has ended; what is missing is the parent.
  // A value of the wrong type, as in the last check, is an error instead.
  ASSERT_TRUE(take_in_inherited_authorization("late-child", *value, late));
  EXPECT_FALSE(late.parent);
  EXPECT_FALSE(take_in_inherited_authorization("late-child", json("text"), late));
}

// ---------------------------------------------------------------------------
// The similarity gate

TEST(SimilarityGate, WholeWordsAndVectors) {
  // With slash_only the term counts only next to a slash, so a short folder name such as "a" is
  // not found in ordinary prose.
  struct Case {
    const char* text;
    const char* term;
    bool slash_only;
    bool found;
  };
  // A hyphen, or a dot with a letter after it, belongs to the word, so "src-old" and "src.rs" do
  // not mention "src". A dot at the end of a sentence does not, so "end of src." does. Letters
  // outside ASCII count as letters, which is why "a" is not found in "éa".
  const Case cases[] = {
      {"never touch main.rs again", "main.rs", false, true},
      {"leave src alone", "src", false, true},
      {"leave src-old alone", "src", false, false},
      {"see src.rs", "src", false, false},
      {"end of src.", "src", false, true},
      {"under xsrc", "src", false, false},
      {"the a folder", "a", true, false},
      {"the a/ folder", "a", true, true},
      {"café/a", "a", true, true},
      {"éa", "a", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(mentions_term(c.text, c.term, c.slash_only), c.found) << c.text;

  // No vectors, a zero vector and vectors of unequal length give no usable similarity, and the
  // first member says so instead of returning a misleading number.
  EXPECT_FALSE(max_rule_similarity({}).first);
  EXPECT_FALSE(max_rule_similarity({{1, 0}, {0, 0}}).first);
  EXPECT_FALSE(max_rule_similarity({{1, 0}, {1, 0, 0}}).first);
  const auto [usable, best] = max_rule_similarity({{1, 0}, {0, 1}, {1, 1}});
  EXPECT_TRUE(usable);
  // The first vector has cosine 0 with the second and 1/√2, about 0.7071, with the third; the
  // larger one is returned.
  EXPECT_NEAR(best, 0.7071f, 1e-3);
}

// An embedder that maps each text to a fixed vector.
class TableEmbedder : public memory::Embedder {
 public:
  // Takes the table by value and moves it in, so the embedder does not depend on the caller's map.
  explicit TableEmbedder(std::map<std::string, std::vector<float>> vectors) : vectors_(std::move(vectors)) {}
  Result<std::vector<float>> embed_text(std::string_view text) override { return lookup(std::string(text)); }
  // Returns one vector per text, in the order of the input.
  Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const std::string& text : texts) out.push_back(lookup(text));
    return out;
  }

 private:
  std::vector<float> lookup(const std::string& text) const {
    auto found = vectors_.find(text);
    // A text that is not in the table gets (0.1, 1.0). Its cosine with (1, 0) is about 0.1, well
    // below the 0.5 used in the test.
    return found == vectors_.end() ? std::vector<float>{0.1f, 1.0f} : found->second;
  }
  std::map<std::string, std::vector<float>> vectors_;
};

// Starts from an input that qualifies and changes one thing at a time, so that each change of
// route has a single cause.
TEST(SimilarityGate, ClearsOnlyAPlainReadOfTheRequestedFileBelowTheThreshold) {
  testing::TempDir dir;
  fs::create_directories(dir / "src");
  testing::write_text(dir / "src" / "main.rs", "fn main() {}");
  config::LoadedConfig config;
  config.authorizer.similarity = 0.5;
  record::AuthorizationContext context;
  // The full stop after the path is part of the request and still has to be accepted.
  context.users.push_back({"u1", "read src/main.rs.", ""});
  const std::vector<InstructionSource> sources = {{"user:0", "user", "read src/main.rs.", true}};
  Rules standing;
  json arguments = {{"file_path", (dir.path() / "src" / "main.rs").string()}};
  // The input holds pointers to these locals, so they have to outlive it, and later changes to
  // `context` are seen without building it again.
  SimilarityInput input{"0", "Read", &arguments, &context, &sources, &standing, dir.path(), &config};

  // Without an encoder nothing can be compared, so the call is screened even though there are no
  // rules yet.
  memory::install_shared_embedder(nullptr);
  EXPECT_EQ(similarity_gate(input), SimilarityRoute::screen);  // encoder unavailable
  // The table fixes the wording "Read file src/main.rs" that the gate has to embed. Any other
  // wording would get the fallback vector, whose cosine with "Keep commits small" is about 0.995,
  // and the 0.5 check would fail.
  memory::install_shared_embedder(std::make_shared<TableEmbedder>(std::map<std::string, std::vector<float>>{
      {"Read file src/main.rs", {1.0f, 0.0f}}, {"Keep commits small", {0.0f, 1.0f}}, {"Same as reading", {1.0f, 0.0f}}}));
  EXPECT_EQ(similarity_gate(input), SimilarityRoute::clear);  // no rules

  context.standing_instructions = {"Keep commits small"};
  EXPECT_EQ(similarity_gate(input), SimilarityRoute::clear);  // max 0 < 0.5
  context.standing_instructions = {"Same as reading"};
  EXPECT_EQ(similarity_gate(input), SimilarityRoute::screen);  // max 1
  // This text is not in the table, so its similarity is only about 0.1. The route has to come from
  // the mention of the file's name.
  context.standing_instructions = {"Never open main.rs"};
  EXPECT_EQ(similarity_gate(input), SimilarityRoute::screen);  // names the file
  // Without instructions the input would be cleared again, so the changes below are what sends it
  // to screening.
  context.standing_instructions.clear();

  // Not eligible: another tool, a further argument, a different request, a path outside.
  SimilarityInput other = input;
  other.tool = "Write";
  EXPECT_EQ(similarity_gate(other), SimilarityRoute::screen);
  json two = arguments;
  // A plain read names the file and nothing else; a limit is already one argument too many.
  two["limit"] = 5;
  other = input;
  other.arguments = &two;
  EXPECT_EQ(similarity_gate(other), SimilarityRoute::screen);
  // The request has to match in form too: two spaces, an absolute path to another file, a ".."
  // step and a doubled slash are all screened.
  for (const char* request : {"read  src/main.rs", "read /etc/passwd", "read src/../main.rs", "read src//main.rs"}) {
    // Works on a copy, so one request does not leak into the next or into the base input.
    record::AuthorizationContext changed = context;
    changed.users[0].text = request;
    other = input;
    other.context = &changed;
    EXPECT_EQ(similarity_gate(other), SimilarityRoute::screen) << request;
  }
  // The embedder is shared by the whole process, so the table is taken out again before other
  // tests run.
  memory::install_shared_embedder(nullptr);
}

}  // namespace
}  // namespace wendro::supervisor::authorizer
