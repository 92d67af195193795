// The gate's evidence ledger as tool calls fill it: entries and repeats,
// the arguments summary and readback text, changed paths, call intervals,
// command tails and grounds, and the background outputs of a turn end.
#include "wendro/supervisor/gate/ledger.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/tool_map.hpp"
#include "wendro/supervisor/gate/outputs.hpp"

namespace wendro::supervisor::gate {
namespace {

using nlohmann::json;

std::uint64_t ledger_seconds_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string ledger_repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The result defaults to "ok", so calls with the same tool and arguments also match in their
// output unless a test passes another one.
hooks::ToolOutcome ledger_outcome(const std::string& id, const std::string& tool, json arguments,
                              std::optional<std::string> result = std::string("ok")) {
  hooks::ToolOutcome outcome;
  outcome.id = id;
  outcome.tool = tool;
  outcome.arguments = codec::JsonValue(std::move(arguments));
  outcome.result = std::move(result);
  return outcome;
}

// A session of its own (the tool facts are kept per session).
class GateLedger : public ::testing::Test {
 protected:
  // Failure is passed beside the outcome, not read from it, so a test can record the same outcome
  // as passed or failed. A missing result is recorded as empty output.
  CheckpointResult record(const hooks::ToolOutcome& outcome, bool failed = false,
                          std::optional<ScriptParent> parent = std::nullopt) {
    return record_gate_checkpoint(session_, outcome, parent, failed, outcome.result.value_or(""));
  }
  record::EvidenceLedger& ledger() { return session_.data.turn.evidence; }

  // Declared before `session_`, so the scope is entered before the session is constructed and left
  // after it is destroyed. The test's name in the id keeps the tests' sessions apart.
  session::SessionIdScope scope_{"gate-ledger-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  session::LiveSession session_;
};

// A repeat raises the count and last sequence of the entry before it instead of adding one. Tool,
// arguments, result and success are the same here; only the call id differs.
TEST_F(GateLedger, IdenticalSuccessfulCallsFoldIntoOneEntry) {
  const auto read = [](const std::string& id) { return ledger_outcome(id, "Read", {{"file_path", "a.txt"}}, "text"); };
  EXPECT_EQ(record(read("c1")).sequence, 0u);
  EXPECT_EQ(record(read("c2")).sequence, 1u);
  ASSERT_EQ(ledger().entries.size(), 1u);
  EXPECT_EQ(ledger().entries[0].repeats, 2u);
  EXPECT_EQ(ledger().entries[0].last_sequence, 1u);
  EXPECT_EQ(ledger().next_sequence, 2u);
  // Both ids keep a sequence number of their own although they share one entry, so later lookups
  // by call id still work.
  EXPECT_EQ(session_.data.call_sequences, (std::map<std::string, std::uint64_t>{{"c1", 0}, {"c2", 1}}));

  // A failed call opens an entry; the same call after it opens another.
  record(read("c3"), true);
  record(read("c4"));
  ASSERT_EQ(ledger().entries.size(), 3u);
  // c3 differs from the entry before it only by its failure, and that is enough to stop folding in
  // both directions.
  EXPECT_EQ(ledger().entries[1].repeats, 1u);
  EXPECT_TRUE(ledger().entries[1].error);
  EXPECT_EQ(ledger().entries[2].repeats, 1u);

  // Below the collapse checkpoint nothing folds; nor does a script's call.
  ledger().collapse_checkpoint = ledger().next_sequence;
  record(read("c5"));
  EXPECT_EQ(ledger().entries.size(), 4u);
  record(read("c6"), false, ScriptParent{5, "text"});
  EXPECT_EQ(ledger().entries.size(), 5u);
  EXPECT_EQ(ledger().entries.back().script_parent, 5u);
}

// The 129 calls read different files, so none fold. They take sequences 0 to 128; the entry with
// sequence 0 is removed and counted in `dropped`, while the numbering goes on.
TEST_F(GateLedger, TheLedgerKeepsTheLast128Entries) {
  for (int i = 0; i < 129; ++i) record(ledger_outcome(fmt::format("c{}", i), "Read", {{"file_path", fmt::format("f{}", i)}}));
  EXPECT_EQ(ledger().entries.size(), 128u);
  EXPECT_EQ(ledger().dropped, 1u);
  EXPECT_EQ(ledger().entries.front().last_sequence, 1u);
  EXPECT_EQ(ledger().entries.back().last_sequence, 128u);
}

TEST(GateLedgerArguments, ReadbackKeepsSixThousandCharactersAndCutsTheMiddleBeyond) {
  // Characters, not bytes: "é" is two bytes. The compact text adds 8 ({"a":""}).
  const json whole = {{"a", ledger_repeated("\xc3\xa9", 6000 - 8)}};
  const auto kept = readback_arguments(whole);
  EXPECT_TRUE(kept.complete);
  EXPECT_EQ(utf8::count_scalars(kept.text), 6000u);

  // One character over the limit: the first 4,000 and last 2,000 are kept, and the marker counts
  // the single one left out between them. Cutting by bytes could split an "é" and leave invalid
  // UTF-8.
  const json over = {{"a", ledger_repeated("\xc3\xa9", 6001 - 8)}};
  const std::string full = over.dump();
  const auto cut = readback_arguments(over);
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.text, std::string(utf8::first_scalars(full, 4000)) +
                          "\n\xe2\x80\xa6(1 characters elided from the middle)\xe2\x80\xa6\n" +
                          std::string(utf8::last_scalars(full, 2000)));
}

TEST(GateLedgerArguments, TheSummarySharesOneHundredTwentyCharactersAmongTheMembers) {
  const std::string long_command(200, 'x');
  // The budget applies to the value's JSON text and leaves out the key. The opening quote and 119
  // letters use up 120 characters; the ellipsis comes on top and the closing quote is lost, so a
  // summary need not parse as JSON.
  EXPECT_EQ(summarize_arguments({{"command", long_command}}),
            "{\"command\":\"" + std::string(119, 'x') + "\xe2\x80\xa6}");

  // Values of 10, 10 and 100 characters: share 40, the spare lifts the budget to 100.
  const json three = {{"a", std::string(8, 'a')}, {"b", std::string(8, 'b')}, {"c", std::string(98, 'c')}};
  EXPECT_EQ(summarize_arguments(three), three.dump());

  json many = json::object();
  // With 121 members the even share of 120 characters is zero, so the values shrink to a bare
  // ellipsis while their keys remain. Padding the numbers keeps k000 and k001 first in the
  // object's sorted order.
  for (int i = 0; i < 121; ++i) many[fmt::format("k{:03}", i)] = i;
  const std::string summary = summarize_arguments(many);
  EXPECT_EQ(summary.rfind("{\"k000\":\xe2\x80\xa6,\"k001\":\xe2\x80\xa6,", 0), 0u) << summary.substr(0, 60);

  // An array has no members to share among, so its whole text is cut at 120 characters: bracket,
  // quote and 118 letters.
  EXPECT_EQ(summarize_arguments(json::array({std::string(130, 'z')})),
            "[\"" + std::string(118, 'z') + "\xe2\x80\xa6");
  EXPECT_EQ(summarize_arguments(json::object()), "{}");
}

// Keys match regardless of case, and a matching key may hold a string or a list, from which blanks
// and non-strings are skipped. Objects iterate in byte order, so `Files` comes before `b_path`. In
// `nested`, "four" precedes "five" although `list` sorts before `target_file`: an object's own
// paths are taken before those deeper down.
TEST(GateLedgerArguments, PathsComeFromKeysNamingAPathOrAFile) {
  const json arguments = {{"b_path", "one"},
                          {"Files", {"two", "  ", 3, "three"}},
                          {"nested", {{"target_file", "four"}, {"list", json::array({{{"path", "five"}}})}}},
                          {"filepath", "   "},
                          {"content", "not a path"}};
  EXPECT_EQ(collect_argument_paths(arguments), (std::vector<std::string>{"two", "three", "one", "four", "five"}));
}

// The failed w1 adds nothing. w2 names a.txt twice and b.txt once, and w3 names b.txt again, so
// the list ends with two paths in the order first seen.
TEST_F(GateLedger, ChangingCallsThatSucceedAddTheirPathsOnce) {
  record(ledger_outcome("w1", "Write", {{"file_path", "a.txt"}}), true);
  EXPECT_TRUE(ledger().mutated_paths.empty());
  const auto written = record(ledger_outcome("w2", "Write", {{"file_path", "a.txt"}, {"paths", {"b.txt", "a.txt"}}}));
  EXPECT_TRUE(written.effectful);
  record(ledger_outcome("w3", "Write", {{"file_path", "b.txt"}}));
  EXPECT_EQ(ledger().mutated_paths, (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(GateLedger, CallIntervalsFollowTheAnnouncedStartsAndMerge) {
  const std::uint64_t now = ledger_seconds_now();
  // An announced start is stored under the call id. Recording the outcome uses it as the
  // interval's beginning and removes it from `calls_running`.
  ledger().calls_running["r1"] = 100;
  record(ledger_outcome("r1", "Read", {{"file_path", "x"}}));
  ASSERT_EQ(ledger().calls_ran.size(), 1u);
  EXPECT_EQ(ledger().calls_ran[0].first, 100u);
  // The end is taken from the clock while recording, which may have moved on since `now` was read,
  // so the check is a lower bound.
  EXPECT_GE(ledger().calls_ran[0].second, now);
  EXPECT_TRUE(ledger().calls_running.empty());

  // Within two seconds of the last end: merged; later: a new interval.
  ledger().calls_running["r2"] = ledger().calls_ran[0].second + 2;
  record(ledger_outcome("r2", "Read", {{"file_path", "y"}}));
  EXPECT_EQ(ledger().calls_ran.size(), 1u);
  ledger().calls_running["r3"] = now + 1000;
  record(ledger_outcome("r3", "Read", {{"file_path", "z"}}));
  ASSERT_EQ(ledger().calls_ran.size(), 2u);
  EXPECT_EQ(ledger().calls_ran[1].first, now + 1000);
}

// Four calls leave no interval: a denied one, one to a declared read-only tool, a shell command
// that only reads, and a script's call, even though that last one is a Write.
TEST_F(GateLedger, UnannouncedCallsOpenAnIntervalOnlyWhenTheyMayChangeSomething) {
  // Read-only is the authorizer's classification: a tool the session declared
  // read-only (and not open-world), or a reading shell command.
  record::ToolInfo lookup;
  lookup.name = "Lookup";
  lookup.read_only = true;
  lookup.open_world = false;
  const std::string id = session::current_session_id().value_or("");
  // The facts are stored under the session id, so they must be registered before the Lookup call
  // is recorded, and are removed again at the end.
  session::register_tool_facts(id, {lookup});
  auto denied = ledger_outcome("d", "Write", {{"file_path", "a"}});
  denied.denied = true;
  record(denied);
  record(ledger_outcome("l", "Lookup", {{"file_path", "a"}}));
  record(ledger_outcome("r", "Bash", {{"command", "ls -la | grep foo"}}));
  record(ledger_outcome("s", "Write", {{"file_path", "a"}}), false, ScriptParent{0, "ok"});
  EXPECT_TRUE(ledger().calls_ran.empty());

  // A tool nobody declared read-only may change something, whatever its name.
  record(ledger_outcome("w", "Read", {{"file_path", "a"}}));
  ASSERT_EQ(ledger().calls_ran.size(), 1u);
  // Nobody announced this call, so its start is unknown and the interval reaches back to 0.
  EXPECT_EQ(ledger().calls_ran[0].first, 0u);
  // The clock is read again after recording and may have passed into the next second, hence the
  // allowance of one.
  EXPECT_GE(ledger().calls_ran[0].second, ledger_seconds_now() - 1);
  session::forget_session_tool_facts(id);
}

// The parent's text is "parent says hello". The call that printed "hello", which occurs in it, has
// a ground; the one that printed "elsewhere", which does not, has none; and "broken" has one as
// the output of a failed call. All four calls still get a ledger entry.
TEST_F(GateLedger, AScriptsCallKeepsAGroundOnlyWhenItFailedOrItsOutputIsNotInTheParents) {
  record(ledger_outcome("p", "Read", {{"file_path", "a"}}, "parent says hello"));
  record(ledger_outcome("s1", "Read", {{"file_path", "b"}}, "hello"), false, ScriptParent{0, "parent says hello"});
  record(ledger_outcome("s2", "Read", {{"file_path", "c"}}, "elsewhere"), false, ScriptParent{0, "parent says hello"});
  record(ledger_outcome("s3", "Read", {{"file_path", "d"}}, "broken"), true, ScriptParent{0, "parent says hello"});
  EXPECT_EQ(ledger().entries.size(), 4u);
  EXPECT_EQ(ledger().grounds, (std::vector<record::NumberedText>{{0, "parent says hello"}, {1, "hello"}, {3, "broken"}}));
}

// Without the explicit mark, the answer comes from the saved arguments, and only if they are
// complete, since a cut text cannot be relied on to show its members. Once `has_command` is set it
// decides alone, even with incomplete arguments.
TEST(GateLedgerEntries, ASavedEntryHasACommandOnlyWhenItsWholeArgumentsNameOne) {
  session::SessionIdScope scope("gate-ledger-saved");
  record::LedgerEntry saved;
  saved.tool = "Bash";
  saved.readback_args = record::ReadbackArguments{R"({"command":"ls"})", true};
  EXPECT_TRUE(entry_has_command(saved));
  saved.readback_args->complete = false;
  EXPECT_FALSE(entry_has_command(saved));
  saved.has_command = true;
  EXPECT_TRUE(entry_has_command(saved)) << "the mark answers when set";
}

// The checkpoint is inclusive: with the checkpoint at 5, an edit last seen at 4 is too old and one
// at 5 counts. A failed edit does not count whatever its sequence.
TEST(GateLedgerEntries, ADirectEditCountsFromTheGateCheckpoint) {
  session::SessionIdScope scope("gate-ledger-direct");
  record::EvidenceLedger ledger;
  ledger.gate_checkpoint = 5;
  record::LedgerEntry edit;
  edit.tool = "Edit";
  edit.mutation = true;
  edit.last_sequence = 4;
  EXPECT_FALSE(is_direct_edit_since_checkpoint(ledger, edit));
  edit.last_sequence = 5;
  EXPECT_TRUE(is_direct_edit_since_checkpoint(ledger, edit));
  // The ledger receives a copy, so setting `error` on `edit` afterwards leaves the stored entry as
  // it was.
  ledger.entries.push_back(edit);
  EXPECT_TRUE(has_direct_edit_since_checkpoint(ledger));
  edit.error = true;
  EXPECT_FALSE(is_direct_edit_since_checkpoint(ledger, edit));
}

// ---------------------------------------------------------------------------
// Command tails and grounds

TEST(GateOutputs, CommandTailsKeepTwoThousandCharactersAndTheFailureLinesBefore) {
  record::EvidenceLedger ledger;
  const std::string exact(2000, 'a');
  record_call_output(ledger, 1, "one", exact);
  EXPECT_EQ(ledger.recent_commands.back().output_tail, exact);

  // At 2,001 characters the leading "b" is cut, and an ellipsis in front shows that text is
  // missing.
  record_call_output(ledger, 2, "two", "b" + std::string(2000, 'c'));
  EXPECT_EQ(ledger.recent_commands.back().output_tail, "\xe2\x80\xa6" + std::string(2000, 'c'));

  // The error line lies wholly before the last 2,000 characters, so a plain tail would lose it. It
  // is repeated above the tail under a heading of its own.
  const std::string failing = "error: it broke\n" + std::string(2000, 'd');
  record_call_output(ledger, std::nullopt, "three", failing);
  // This reference points into the list of commands and may dangle once another is recorded, so it
  // is read before the fourth call.
  const std::string& tail = ledger.recent_commands.back().output_tail;
  EXPECT_EQ(tail.rfind("(lines of the cut output that report a result:)\nerror: it broke\n\xe2\x80\xa6", 0), 0u) << tail.substr(0, 80);

  record_call_output(ledger, 4, "four", "x");
  // Three commands are kept; the fourth pushes out "one".
  ASSERT_EQ(ledger.recent_commands.size(), 3u);
  EXPECT_EQ(ledger.recent_commands.front().command, "two");
}

// An empty output adds no ground. A single output over the budget is cut to 512,000 characters,
// and the older ground is dropped to make room for it.
TEST(GateOutputs, GroundsStayWithinTheirCharacterBudgetDroppingTheOldestWhole) {
  record::EvidenceLedger ledger;
  record_ground_output(ledger, 0, "old");
  record_ground_output(ledger, 1, "");
  record_ground_output(ledger, 2, std::string(600'000, 'g'));
  ASSERT_EQ(ledger.grounds.size(), 1u);
  EXPECT_EQ(ledger.grounds[0].first, 2u);
  EXPECT_EQ(ledger.grounds[0].second.size(), 512'000u);
  EXPECT_EQ(ledger.ground_chars, 512'000u);

  record::EvidenceLedger two;
  // Together these need 600,000 characters. The older one goes entirely instead of being trimmed
  // to the 212,000 that would still fit.
  record_ground_output(two, 0, std::string(300'000, 'a'));
  record_ground_output(two, 1, std::string(300'000, 'b'));
  EXPECT_EQ(two.grounds.size(), 1u);
  EXPECT_EQ(two.ground_chars, 300'000u);

  // An output joined to the oldest ground goes with it.
  record::EvidenceLedger joined;
  record_ground_output(joined, 0, std::string(300'000, 'a'));
  record_ground_output(joined, 1, std::string(200'000, 'b'));
  // 300,000 and 200,000 fit together, but this addition to number 0 goes over the budget. Growing
  // does not make ground 0 newer, so it is dropped with the joined text, and only number 1
  // remains.
  record_ground_output(joined, 0, std::string(100'000, 'c'));
  ASSERT_EQ(joined.grounds.size(), 1u);
  EXPECT_EQ(joined.grounds[0].first, 1u);
  EXPECT_EQ(joined.ground_chars, 200'000u);
}

// Either sign is enough to clear the tree: the failure flag, even with harmless output, or a line
// reporting an error from a call that did not fail. The word "wrong" in ordinary text does not
// count as such a line.
TEST(GateOutputs, APassedTreeIsWithdrawnByAFailureOrAFailureLine) {
  const std::tuple<bool, std::string_view, bool> cases[] = {
      {true, "all good", false},
      {false, "all good\nnothing wrong", true},
      {false, "compiling\nerror: expected ';'\n", false},
  };
  for (const auto& [failed, output, kept] : cases) {
    record::TurnState turn;
    turn.passed_tree = 9;
    clear_passed_tree_on_failure(turn, failed, output);
    EXPECT_EQ(turn.passed_tree.has_value(), kept) << output;
  }
  // With no passed tree to withdraw, the call changes nothing.
  record::TurnState unset;
  clear_passed_tree_on_failure(unset, true, "");
  EXPECT_FALSE(unset.passed_tree);
}

// An output finds its call through `call_sequences`. "known" joins ground 3 after a newline, and
// "quiet" opens ground 4 because that call had none. "other" has no sequence, so it gets no ground
// and appears only among the recent commands, without a number.
TEST(GateOutputs, BackgroundOutputsJoinTheirCallsGroundOrStandAlone) {
  session::LiveSession session;
  record::EvidenceLedger& ledger = session.data.turn.evidence;
  // A turn end without background outputs must leave the mark unset.
  record_turn_outcomes_for_gate(session, {});
  EXPECT_FALSE(ledger.works_outside_calls);

  session.data.call_sequences = {{"known", 3}, {"quiet", 4}};
  record_ground_output(ledger, 3, "first");
  record_turn_outcomes_for_gate(session, {{"known", "server log", "second"},
                                          {"quiet", "watcher", "third"},
                                          {"other", "job", "fourth"}});
  EXPECT_TRUE(ledger.works_outside_calls);
  EXPECT_EQ(ledger.grounds, (std::vector<record::NumberedText>{{3, "first\nsecond"}, {4, "third"}}));
  // The newline joining "first" and "second" counts towards the budget: 5 + 1 + 6 for ground 3 and
  // 5 for "third", 17 in all.
  EXPECT_EQ(ledger.ground_chars, 5u + 1 + 6 + 5);
  ASSERT_EQ(ledger.recent_commands.size(), 3u);
  EXPECT_EQ(ledger.recent_commands[0], (record::CommandOutput{"server log", "second", 3}));
  EXPECT_EQ(ledger.recent_commands[2], (record::CommandOutput{"job", "fourth", std::nullopt}));

  record::EvidenceLedger fresh;
  // Assigning in place resets the ledger, so the mark checked next can come only from the empty
  // output.
  session.data.turn.evidence = fresh;
  record_turn_outcomes_for_gate(session, {{"x", "l", ""}});
  EXPECT_TRUE(session.data.turn.evidence.works_outside_calls) << "an empty output still counts";
}

}  // namespace
}  // namespace wendro::supervisor::gate
