// The turn block: defaults, the forms it is read in, the lenient fields and
// the messages of its sub-records.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/wendro/record/full_fixture.hpp"
#include "tests/wendro/record/record_test_util.hpp"
#include "wendro/record/turn_state.hpp"

namespace wendro::record {
namespace turn_state_cases {

using test::read_error;
using test::read_ok;
using test::written;

// The top of the u64 range, 18446744073709551615. It is one case's verified_fp, so a reader that
// went through a signed integer or a double would fail there.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares the whole text, so member names, their order and the spelling of empty values are all
// pinned. An unset optional is written as null rather than left out, while steer_last_signal is
// the quoted word "None", which is a value of its enum. Adding, renaming or moving a member
// changes this string, and moving one also changes what the array form means.
TEST(TurnState, FreshTurnIsWrittenWithAll43MembersAndNulls) {
  EXPECT_EQ(
      written(default_session_state()),
      R"({"turn_answers":[],"learning_injected":false,"active_user_rules":[],"stored_user_rules":[],)"
      R"("user_wide_rules":[],"used_memory_ids":[],"pending_recall":false,"learning_extracted":false,)"
      R"("learning_outcome":"unknown","last_self_report":null,"detectors":{"loop_window":[],"identical_rounds":0,)"
      R"("rounds_since_progress":[],"novelty_window":[],"seen":[],"seen_order":[],"verified_fp":null,)"
      R"("agent_dirty":false,"mutated_paths":[],"readback_only_clearance":false,"failed_commands":[],)"
      R"("failed_command_rounds":0},"gate_iterations":0,"completion_gate_eligible":true,"gate_deferred":false,)"
      R"("nudge_iterations":0,"final_message_sent_back":false,"edge_check_sent":false,"passed_tree":null,)"
      R"("gate_failed":false,"last_gate_gaps":[],"steer_pending":null,"steer_attempt":0,"steer_last_signal":"None",)"
      R"("last_steered_calls":null,"advise_notes":[],"advise_open":[],"advise_alarms":0,)"
      R"("last_self_report_reason":null,"last_self_report_handoff":null,"pending_plan_signal":null,)"
      R"("plan_evaluated":false,"planner_failed":false,"plan_evidence_checkpoint":0,"recalled_refs":[],)"
      R"("evidence":{"unsettled_notes_sent":0,"last_noted_cases":[],"entries":[],"dropped":0,"next_sequence":0,)"
      R"("collapse_checkpoint":0,"mutated_paths":[],"tree_at_task_start":null,"tree_at_earlier_task_start":null,)"
      R"("tree_at_turn_start":null,"calls_ran":[],"earlier_calls_ran":[],"calls_running":{},)"
      R"("works_outside_calls":false,"recent_commands":[],"grounds":[],"ground_chars":0,"gate_checkpoint":0,)"
      R"("history":[]},"gate_task":null,"specialist_brief":null,"active_memory_pack":null,)"
      R"("shown_lessons":{"ids":{},"in_history":{}},"turn_start_benefits":{"saved_tokens":0,"shortened":0,)"
      R"("sent_back":0,"fixed":0,"blocked":0},"sent_back_this_turn":false,"saved_pending":0,"saved_in_context":0})");
}

TEST(TurnState, FullTurnRoundTripsByteForByte) {
  test::expect_round_trip(fixture::full_turn());
  // Reads the text back and compares the struct itself, so a member that is written but not
  // restored shows up as a difference in value.
  auto back = read_ok<TurnState>(written(fixture::full_turn()));
  EXPECT_EQ(back, fixture::full_turn());
}

// One accepted input and what must hold for the turn read from it. The check is a std::function
// because some of the lambdas capture the fresh turn and others capture nothing.
struct TurnCase {
  const char* json;
  std::function<void(const TurnState&)> check;
};

// Members that the input leaves out keep their value from default_session_state(), not the zero of
// their type. That matters for completion_gate_eligible, which starts as true.
TEST(TurnState, ReadsEveryFormAndFillsFromTheFreshTurn) {
  const TurnState fresh = default_session_state();
  // Lambdas marked [&] refer to fresh, which is declared first and so outlives the table. The
  // cases also fix how repeats and strangers are treated: the unknown key "joining" is skipped
  // with its nested value, and a second "source" or a second "a" in ids replaces the first, giving
  // 4 and "y".
  const std::vector<TurnCase> cases = {
      {"{}", [&](const TurnState& t) { EXPECT_EQ(t, fresh); }},
      {"[]", [&](const TurnState& t) { EXPECT_EQ(t, fresh); }},
      {R"([["a"],true])",
       [&](const TurnState& t) {
         // The array form fills members by position, in the order they are written. ["a"] lands in
         // turn_answers, true in learning_injected, and the members after them stay as in the
         // fresh turn.
         TurnState expected = fresh;
         expected.turn_answers = {"a"};
         expected.learning_injected = true;
         EXPECT_EQ(t, expected);
       }},
      {R"({"completion_gate_eligible":false})", [](const TurnState& t) { EXPECT_FALSE(t.completion_gate_eligible); }},
      {R"({"joining":{"a":[1,{"b":[]}]},"steer_attempt":4})",
       [](const TurnState& t) { EXPECT_EQ(t.steer_attempt, 4u); }},
      {R"({"last_self_report":null,"steer_last_signal":{"Loop":null}})",
       [](const TurnState& t) {
         // An explicit null clears the optional. The signal beside it uses the object form of an
         // enum value, the name as key with null as its content, and reads the same as the plain
         // string "Loop".
         EXPECT_FALSE(t.last_self_report);
         EXPECT_EQ(t.steer_last_signal, SteerSignal::Loop);
       }},
      {R"({"steer_last_signal":"None","learning_outcome":"verified","pending_plan_signal":"phase_complete"})",
       [](const TurnState& t) {
         // "None" in quotes is an ordinary enum value here. A bare null for the same member is
         // refused in the next test with "expected value".
         EXPECT_EQ(t.steer_last_signal, SteerSignal::None);
         EXPECT_EQ(t.learning_outcome, LearningOutcome::verified);
         EXPECT_EQ(t.pending_plan_signal, PlanSignal::phase_complete);
       }},
      {R"({"used_memory_ids":["b","a","b"]})",
       [](const TurnState& t) { EXPECT_EQ(t.used_memory_ids, (std::set<std::string>{"a", "b"})); }},
      // The lenient fields: anything well formed that does not fit is none.
      {R"({"gate_task":"x","specialist_brief":{"text":"only"}})",
       [](const TurnState& t) {
         // A string is no gate task, and a brief with only "text" lacks its source, so both become
         // empty while the read as a whole still succeeds. The brief cases below give the same
         // result for a source of -1, a source in quotes and an array of one or three elements.
         EXPECT_FALSE(t.gate_task);
         EXPECT_FALSE(t.specialist_brief);
       }},
      {R"({"gate_task":{},"specialist_brief":null})", [](const TurnState& t) { EXPECT_FALSE(t.gate_task); }},
      {R"({"specialist_brief":{"source":2,"text":"t","extra":[1]}})",
       [](const TurnState& t) { EXPECT_EQ(t.specialist_brief, (SpecialistBrief{2, "t"})); }},
      {R"({"specialist_brief":{"source":3,"source":4,"text":"t"}})",
       [](const TurnState& t) { EXPECT_EQ(t.specialist_brief->source, 4u); }},
      {R"({"specialist_brief":[5,"t"]})", [](const TurnState& t) { EXPECT_EQ(t.specialist_brief->source, 5u); }},
      {R"({"specialist_brief":{"source":-1,"text":"t"}})", [](const TurnState& t) { EXPECT_FALSE(t.specialist_brief); }},
      {R"({"specialist_brief":{"source":"3","text":"t"}})", [](const TurnState& t) { EXPECT_FALSE(t.specialist_brief); }},
      {R"({"specialist_brief":[5]})", [](const TurnState& t) { EXPECT_FALSE(t.specialist_brief); }},
      {R"({"specialist_brief":[5,"t",1]})", [](const TurnState& t) { EXPECT_FALSE(t.specialist_brief); }},
      {R"({"specialist_brief":"brief"})", [](const TurnState& t) { EXPECT_FALSE(t.specialist_brief); }},
      // Sub-records of the steering state.
      {R"({"detectors":[]})", [&](const TurnState& t) { EXPECT_EQ(t.detectors, fresh.detectors); }},
      {R"({"detectors":{"seen":[7,7,3],"verified_fp":18446744073709551615,"novelty_window":[true,false]}})",
       [](const TurnState& t) {
         // The list 7,7,3 is read into a set, so the repeated 7 counts once and the input order is
         // lost. novelty_window is a deque and keeps its order.
         EXPECT_EQ(t.detectors.seen, (std::set<std::uint64_t>{3, 7}));
         EXPECT_EQ(t.detectors.verified_fp, kMax);
         EXPECT_EQ(t.detectors.novelty_window, (std::deque<bool>{true, false}));
       }},
      {R"({"last_self_report_handoff":{}})",
       [](const TurnState& t) { EXPECT_EQ(t.last_self_report_handoff, SelfReportHandoff{}); }},
      {R"({"last_self_report_handoff":["f"]})",
       [](const TurnState& t) { EXPECT_EQ(t.last_self_report_handoff, (SelfReportHandoff{"f", "", {}})); }},
      {R"({"turn_start_benefits":[1,2,3,4,5]})",
       [](const TurnState& t) { EXPECT_EQ(t.turn_start_benefits, (Benefits{1, 2, 3, 4, 5})); }},
      {R"({"shown_lessons":{"ids":{"a":"x","a":"y"},"in_history":{}}})",
       [](const TurnState& t) { EXPECT_EQ(t.shown_lessons.ids, (std::map<std::string, std::string>{{"a", "y"}})); }},
      {R"({"advise_open":[[1,["loop","ab"],"control",true,2,255,false]]})",
       [](const TurnState& t) { EXPECT_EQ(t.advise_open.at(0).arm, AdviceArm::control); }},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, as the cases share the lines below.
    SCOPED_TRACE(c.json);
    c.check(read_ok<TurnState>(c.json));
  }
}

// Outside the lenient members, a value that does not fit fails the whole read, and the message
// text is part of what is checked. Limits are tested just past the edge: rounds_left takes 255 in
// the test above and refuses 256 here.
TEST(TurnState, RefusesWhatBreaksTheLayout) {
  // A member of the turn given twice is refused, unlike the repeated keys inside a brief. The last
  // two cases show where leniency ends: gate_task and specialist_brief forgive a complete value of
  // the wrong shape, but not text that stops before its closing bracket.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"null", "invalid type: null, expected struct TurnState"},
      {R"({"turn_answers":null})", "invalid type: null, expected a sequence"},
      {R"({"turn_answers":[],"turn_answers":[]})", "duplicate field `turn_answers`"},
      {R"({"steer_last_signal":null})", "expected value"},
      {R"({"steer_last_signal":"none"})",
       "unknown variant `none`, expected one of `None`, `Loop`, `NoProgress`, `Recovery`"},
      {R"({"last_self_report":"Done"})",
       "unknown variant `Done`, expected one of `exploring`, `progressing`, `blocked`, `need_input`, `done`"},
      {R"({"learning_outcome":"Verified"})",
       "unknown variant `Verified`, expected one of `unknown`, `verified`, `failed`"},
      {R"({"steer_attempt":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"advise_alarms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"gate_iterations":256})", "invalid value: integer `256`, expected u8"},
      {R"({"detectors":null})", "invalid type: null, expected struct Detectors"},
      {R"({"turn_start_benefits":null})", "invalid type: null, expected struct Benefits"},
      {R"({"turn_start_benefits":{"saved_tokens":1,"shortened":2,"sent_back":3,"fixed":4}})",
       "missing field `blocked`"},
      {R"({"turn_start_benefits":[1,2,3]})", "invalid length 3, expected struct Benefits with 5 elements"},
      {R"({"shown_lessons":{"ids":{}}})", "missing field `in_history`"},
      {R"({"advise_open":[{"sequence":1,"signature":{"key":"loop","hex":"a"},"arm":"treated","advised":true,)"
       R"("calls_hash":1,"rounds_left":2}]})",
       "missing field `changed`"},
      {R"({"advise_open":[{"sequence":1,"signature":["loop","a"],"arm":"treated","advised":true,"calls_hash":1}]})",
       "missing field `rounds_left`"},
      {R"({"advise_open":[[1,["loop","a"],"treated",true,1,256,false]]})", "invalid value: integer `256`, expected u8"},
      {R"({"advise_open":[[1,["loop","a"],"treated",true,1,2]]})",
       "invalid length 6, expected struct OpenAdvice with 7 elements"},
      {R"({"advise_open":[[1,["loop"],"treated",true,1,2,true]]})",
       "invalid length 1, expected struct StuckSignature with 2 elements"},
      {R"({"recalled_refs":[["a","b","c"]]})", "invalid length 3, expected a tuple of size 4"},
      {R"({"gate_task":{"original_request":"x")", "EOF while parsing an object"},
      {R"({"specialist_brief":[1,"t")", "EOF while parsing a list"},
  };
  for (const auto& [json, message] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_error<TurnState>(json), message);
  }
  // Five elements where four belong must also fail. Only the refusal is checked, not its wording.
  EXPECT_FALSE(codec::read_json<TurnState>(R"({"recalled_refs":[["a","b","c","d","e"]]})"));
  // The array form: all 43 values read; a 44th is refused.
  nlohmann::json values = nlohmann::json::array();
  // ordered_json keeps the members as written. Plain nlohmann::json sorts object keys by name,
  // which would put the values in the wrong positions for the array form.
  const auto object = nlohmann::ordered_json::parse(written(fixture::full_turn()));
  // Dumping and parsing again turns each ordered_json value into plain json. Keys inside nested
  // objects may get sorted on the way, which does no harm because those are matched by name.
  for (const auto& [key, value] : object.items()) values.push_back(nlohmann::json::parse(value.dump()));
  EXPECT_EQ(read_ok<TurnState>(values.dump()), fixture::full_turn());
  // The array now holds one value more than there are members, so it must be refused rather than
  // have its tail ignored.
  values.push_back(0);
  EXPECT_FALSE(codec::read_json<TurnState>(values.dump()));
}

// The position counts lines and columns from 1 and points at the last character of the offending
// value. On the second line, two spaces, the quoted name, the colon and a space take 21 columns,
// so 300 fills columns 22 to 24.
TEST(TurnState, MessagesCarryTheirPosition) {
  auto result = codec::read_json<TurnState>("{\n  \"gate_iterations\": 300}");
  // Stops the test here if the read succeeded, since error() below needs a failed result.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "invalid value: integer `300`, expected u8 at line 2 column 24");
}

}  // namespace turn_state_cases
}  // namespace wendro::record
