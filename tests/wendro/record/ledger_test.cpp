// The evidence ledger: older keys, the note counter's two forms, the array-only
// command record and the writer's omissions.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/wendro/record/full_fixture.hpp"
#include "tests/wendro/record/record_test_util.hpp"
#include "wendro/record/ledger.hpp"

namespace wendro::record {
namespace {

using test::read_error;
using test::read_ok;
using test::written;

// Repeats the fixture's constant for this namespace; the other one lives in the nested fixture
// namespace, so the two names do not clash.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The ledger's twentieth member, pinned_cases, is missing from the text because it has no value.
// The three optional trees are treated differently and appear as null.
TEST(EvidenceLedger, NewLedgerIsWrittenWith19Members) {
  EXPECT_EQ(written(EvidenceLedger{}),
            R"({"unsettled_notes_sent":0,"last_noted_cases":[],"entries":[],"dropped":0,"next_sequence":0,)"
            R"("collapse_checkpoint":0,"mutated_paths":[],"tree_at_task_start":null,"tree_at_earlier_task_start":null,)"
            R"("tree_at_turn_start":null,"calls_ran":[],"earlier_calls_ran":[],"calls_running":{},)"
            R"("works_outside_calls":false,"recent_commands":[],"grounds":[],"ground_chars":0,"gate_checkpoint":0,)"
            R"("history":[]})");
}

// Checks which absent values leave no key behind. An entry without a script parent or readback
// omits both keys, while a command without a sequence number keeps its place in the array as null.
TEST(EvidenceLedger, EntriesAndCommandsAreWrittenWithTheirOmissions) {
  LedgerEntry plain;
  plain.last_sequence = 4;
  plain.tool = "Read";
  plain.repeats = 1;
  plain.has_command = true;  // kept in memory only
  EvidenceLedger ledger;
  // An optional that holds an empty list is not the same as an empty optional: this one is written
  // as [], whereas the new ledger above has no such key.
  ledger.pinned_cases.emplace();
  ledger.entries.push_back(plain);
  ledger.recent_commands.push_back({"ls", "a\nb", std::nullopt});
  // Given as b before a and expected back as a before b, since the map is written in key order.
  ledger.tree_at_turn_start = StampMap{{"b", 2}, {"a", kMax}};
  std::string text = written(ledger);
  EXPECT_NE(text.find(R"("pinned_cases":[],)"), std::string::npos);
  EXPECT_NE(text.find(R"("entries":[{"last_sequence":4,"tool":"Read","args":"","mutation":false,"error":false,)"
                      R"("bytes":0,"repeats":1}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("recent_commands":[["ls","a\nb",null]])"), std::string::npos);
  EXPECT_NE(text.find(R"("tree_at_turn_start":{"a":18446744073709551615,"b":2})"), std::string::npos);
  EXPECT_FALSE(read_ok<EvidenceLedger>(text).entries.at(0).has_command.has_value());
}

TEST(EvidenceLedger, FullLedgerRoundTripsByteForByte) {
  // Puts 500 entries close to the top of the range: the numbers run from kMax - 600 to kMax - 101
  // and next_sequence becomes kMax - 100, so nothing wraps.
  auto ledger = fixture::ledger(500, kMax - 600);
  test::expect_round_trip(ledger);
  EXPECT_EQ(read_ok<EvidenceLedger>(written(ledger)), ledger);
}

TEST(EvidenceLedger, OlderKeysAreReadAndWrittenInTheNewForm) {
  // The older flag becomes a count, with true read as 1, and the older list of cases fills
  // pinned_cases rather than last_noted_cases.
  auto ledger = read_ok<EvidenceLedger>(R"({"unsettled_advisory_sent":true,"last_unchecked_cases":[[1,"a"]]})");
  EXPECT_EQ(ledger.unsettled_notes_sent, 1u);
  EXPECT_EQ(ledger.pinned_cases, (std::vector<NumberedText>{{1, "a"}}));
  std::string text = written(ledger);
  // A match at position 0 means that the text starts with this piece, which pins the order of the
  // first members too.
  EXPECT_EQ(text.rfind(R"({"unsettled_notes_sent":1,"pinned_cases":[[1,"a"]],"last_noted_cases":[])", 0), 0u);
  EXPECT_EQ(text.find("unsettled_advisory_sent"), std::string::npos);
  EXPECT_EQ(text.find("last_unchecked_cases"), std::string::npos);
}

// Pairs an input with the check to run on the ledger read from it, so a case can look at just the
// members it is about.
struct LedgerCase {
  const char* json;
  std::function<void(const EvidenceLedger&)> check;
};

// Both the ledger and its entries accept an object or a positional array, and what is missing
// takes its default. For pinned_cases, null means no value while [] means an empty list.
TEST(EvidenceLedger, ReadsTheAcceptedForms) {
  const std::vector<LedgerCase> cases = {
      {"{}", [](const EvidenceLedger& l) { EXPECT_EQ(l, EvidenceLedger{}); }},
      {"[]", [](const EvidenceLedger& l) { EXPECT_EQ(l, EvidenceLedger{}); }},
      {R"({"unsettled_advisory_sent":false})", [](const EvidenceLedger& l) { EXPECT_EQ(l.unsettled_notes_sent, 0u); }},
      {R"({"unsettled_notes_sent":3})", [](const EvidenceLedger& l) { EXPECT_EQ(l.unsettled_notes_sent, 3u); }},
      {R"([18446744073709551615])", [](const EvidenceLedger& l) { EXPECT_EQ(l.unsettled_notes_sent, kMax); }},
      {R"({"pinned_cases":null})", [](const EvidenceLedger& l) { EXPECT_FALSE(l.pinned_cases); }},
      {R"({"pinned_cases":[]})", [](const EvidenceLedger& l) { EXPECT_EQ(l.pinned_cases, std::vector<NumberedText>{}); }},
      {R"({"tree_at_task_start":{"p":1,"p":2},"tree_at_turn_start":null})",
       [](const EvidenceLedger& l) {
         // A repeated key inside a map is allowed and the last value wins. Declared members are
         // stricter: repeating one of those is an error.
         EXPECT_EQ(l.tree_at_task_start, (StampMap{{"p", 2}}));
         EXPECT_FALSE(l.tree_at_turn_start);
       }},
      {R"({"entries":[{},[]]})",
       [](const EvidenceLedger& l) {
         // The size is asserted first because the lines below index without a bounds check.
         ASSERT_EQ(l.entries.size(), 2u);
         EXPECT_EQ(l.entries[0], LedgerEntry{});
         EXPECT_EQ(l.entries[1].repeats, 0u);
       }},
      {R"({"entries":[[7,null,"Bash","x",null,true]]})",
       [](const EvidenceLedger& l) {
         // Array positions follow the written order of members, so the two nulls stand for
         // script_parent and readback_args, and the sixth element is mutation.
         EXPECT_EQ(l.entries.at(0).last_sequence, 7u);
         EXPECT_TRUE(l.entries.at(0).mutation);
       }},
      {R"({"recent_commands":[["a","b"],["c","d",null],["e","f",9]]})",
       [](const EvidenceLedger& l) {
         // A third element that is missing and one that is null both mean that the command has no
         // sequence number.
         EXPECT_FALSE(l.recent_commands.at(0).sequence);
         EXPECT_FALSE(l.recent_commands.at(1).sequence);
         EXPECT_EQ(l.recent_commands.at(2).sequence, 9u);
       }},
      {R"({"history":[{"request":"r","actions":"a","grounds":[],"x":1}]})",
       [](const EvidenceLedger& l) { EXPECT_TRUE(l.history.at(0).entries.empty()); }},
      {R"({"history":[["r","a",[{}],[[1,"g"]]]]})",
       [](const EvidenceLedger& l) { EXPECT_EQ(l.history.at(0).grounds.at(0).second, "g"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    c.check(read_ok<EvidenceLedger>(c.json));
  }
  std::string many = R"({"entries":[{})";
  // The text already holds one entry, so 499 more make 500.
  for (int i = 1; i < 500; ++i) many += ",{}";
  EXPECT_EQ(read_ok<EvidenceLedger>(many + "]}").entries.size(), 500u);
}

// The note counter accepts either a count or a flag, so a value that fits neither gets one general
// message without saying what was wrong with it. Even 1.0 is refused, not rounded to 1.
TEST(EvidenceLedger, RefusesWhatBreaksTheLayout) {
  const std::string saved_notes = "data did not match any variant of untagged enum SavedNotes";
  // An older key and its newer name fill the same member, so giving both is a duplicate, reported
  // under the newer name. A command record is read as an array only, and a history item without
  // entries is accepted as an object but not as a shorter array.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"null", "invalid type: null, expected struct EvidenceLedger"},
      {R"({"unsettled_notes_sent":1.0})", saved_notes},
      {R"({"unsettled_notes_sent":-1})", saved_notes},
      {R"({"unsettled_notes_sent":null})", saved_notes},
      {R"({"unsettled_advisory_sent":"yes"})", saved_notes},
      {R"({"unsettled_notes_sent":[1]})", saved_notes},
      {R"({"pinned_cases":[],"last_unchecked_cases":[]})", "duplicate field `pinned_cases`"},
      {R"({"unsettled_notes_sent":1,"unsettled_advisory_sent":true})", "duplicate field `unsettled_notes_sent`"},
      {R"({"calls_running":null})", "invalid type: null, expected a map"},
      {R"({"recent_commands":[["a"]]})", "invalid length 1, expected tuple struct CommandOutput with 3 elements"},
      {R"({"recent_commands":[{"0":"a","1":"b"}]})", "invalid type: map, expected tuple struct CommandOutput"},
      {R"({"entries":[{"readback_args":{"text":"x"}}]})", "missing field `complete`"},
      {R"({"entries":[{"tool":null}]})", "invalid type: null, expected a string"},
      {R"({"history":[["r","a",[]]]})", "invalid length 3, expected struct HistoricalEvidence with 4 elements"},
      {R"({"history":[{"request":"r","grounds":[]}]})", "missing field `actions`"},
      {R"({"grounds":[[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"calls_ran":[[1,-2]]})", "invalid value: integer `-2`, expected u64"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_error<EvidenceLedger>(json), message);
  }
  EXPECT_FALSE(codec::read_json<EvidenceLedger>(R"({"grounds":[[1,"a",2]]})"));
  EXPECT_FALSE(codec::read_json<EvidenceLedger>(R"({"recent_commands":[["a","b",1,2]]})"));
}

// Handing out a number returns the counter and then advances it. At the limit it could no longer
// advance, so kMax itself is never handed out: from kMax - 2 there are two numbers left, and
// further calls return nothing and leave the counter alone.
TEST(EvidenceLedger, SequenceNumbersAreNeverShared) {
  EvidenceLedger ledger;
  ledger.next_sequence = kMax - 2;
  EXPECT_EQ(take_sequence(ledger), kMax - 2);
  EXPECT_EQ(take_sequence(ledger), kMax - 1);
  // The counter now stands at the limit: no number is left to hand out.
  EXPECT_EQ(take_sequence(ledger), std::nullopt);
  EXPECT_EQ(take_sequence(ledger), std::nullopt);
  EXPECT_EQ(ledger.next_sequence, kMax);

  // A saved ledger at the limit loads as it stands and hands out nothing.
  auto loaded = read_ok<EvidenceLedger>(R"({"next_sequence":18446744073709551615})");
  // Reading does not reject or reset a counter at the limit, and the failed request does not
  // change it, so it is written back with the same value.
  EXPECT_EQ(take_sequence(loaded), std::nullopt);
  EXPECT_EQ(written(loaded).find(R"("next_sequence":18446744073709551615)") != std::string::npos, true);
}

}  // namespace
}  // namespace wendro::record
