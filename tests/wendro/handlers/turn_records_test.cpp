// The turn's summary line and the roll-over of its evidence at a new task.
#include <gtest/gtest.h>

#include "wendro/accounting/accounting.hpp"
#include "wendro/handlers/turn_evidence.hpp"
#include "wendro/handlers/turn_summary.hpp"

namespace wendro::handlers {
namespace {

// Checks the summary text as a whole, including singular and plural forms and the order of its
// parts: tokens saved, send-backs, then stopped calls, joined by a middle dot.
TEST(TurnSummary, LinesByCounts) {
  struct Case {
    record::Benefits counts;
    std::optional<std::string> line;
  };
  // A part appears only when its leading count is not zero. Shortened results without saved
  // tokens, or a fix without a send-back, give no line. The result count is written compactly,
  // 2500 as 2.5K, while stopped calls are written in full, 1200 as 1200.
  const Case cases[] = {
      {{}, std::nullopt},
      {{.shortened = 3, .fixed = 1}, std::nullopt},
      {{.saved_tokens = 2000, .shortened = 1}, "Wendro: kept 2K tokens out of context (1 result shortened)"},
      {{.saved_tokens = 1500}, "Wendro: kept 1.5K tokens out of context (0 results shortened)"},
      {{.saved_tokens = 999, .shortened = 2500}, "Wendro: kept 999 tokens out of context (2.5K results shortened)"},
      {{.sent_back = 2, .fixed = 1, .blocked = 1},
       "Wendro: sent the agent back 2 times on an unfinished \"done\", then it was fixed \u00b7 stopped 1 tool call"},
      {{.sent_back = 1}, "Wendro: sent the agent back once on an unfinished \"done\""},
      {{.saved_tokens = 3000000, .shortened = 4, .sent_back = 1, .blocked = 1200},
       "Wendro: kept 3M tokens out of context (4 results shortened) \u00b7 sent the agent back once on an "
       "unfinished \"done\" \u00b7 stopped 1200 tool calls"},
  };
  for (const Case& c : cases) EXPECT_EQ(turn_benefit_summary(c.counts), c.line);
}

TEST(TurnSummary, CompactCounts) {
  // Below 1000 the number stands as it is, and exact multiples have no decimal. Under ten units
  // one decimal is rounded, so 9999 gives 10.0K; from ten units on, thousands and millions are
  // cut, so 999999 gives 999K and not 1M. Billions keep a decimal: 12345678901 gives 12.3B.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1K"}, {1500, "1.5K"}, {2000, "2K"}, {999000, "999K"},
      {1000000, "1M"}, {2500000, "2.5M"}, {1001, "1.0K"}, {1234, "1.2K"}, {9999, "10.0K"}, {10000, "10K"},
      {12345, "12K"}, {999999, "999K"}, {9999999, "10.0M"}, {12345678, "12M"}, {999999999, "999M"},
      {1000000000, "1B"}, {12345678901, "12.3B"}};
  for (const auto& [count, text] : cases) EXPECT_EQ(accounting::format_compact_count(count), text) << count;
}

// Leaves the other fields at their defaults, which the action line later shows as "[read]" and "ok
// (0b)".
record::LedgerEntry rolled_call(std::uint64_t seq) {
  record::LedgerEntry e;
  e.last_sequence = seq;
  e.tool = "bash";
  e.args = "make";
  return e;
}

// One finished task with a call, a ground and the rest of the evidence set.
void work_on_task(record::EvidenceLedger& ev, std::uint64_t seq, std::string ground) {
  // The call and its ground share one number, and next_sequence is set just past it.
  ev.entries.push_back(rolled_call(seq));
  ev.grounds.push_back({seq, std::move(ground)});
  ev.next_sequence = seq + 1;
}

TEST(TurnEvidence, RollOverMovesTheTaskIntoTheHistory) {
  record::EvidenceLedger ev;
  // The fields are given values that differ from their defaults, so the comparison at the end
  // shows for each whether it was moved, kept or cleared.
  ev.tree_at_task_start = record::StampMap{{"a", 1}};
  ev.tree_at_turn_start = record::StampMap{{"b", 2}};
  ev.calls_ran = {{1, 2}};
  ev.pinned_cases = std::vector<record::NumberedText>{{1, "case"}};
  ev.last_noted_cases = {{1, "case"}};
  ev.unsettled_notes_sent = 2;
  ev.mutated_paths = {"x"};
  ev.calls_running = {{"c1", 5}};
  ev.recent_commands.push_back({.command = "make"});
  ev.ground_chars = 9;
  ev.dropped = 4;
  ev.works_outside_calls = true;
  work_on_task(ev, 56, "ground");
  ev.next_sequence = 57;

  // The request is cut at 4,000 characters, not bytes: 3,999 letters and one two-byte character
  // stay. A cut at 4,000 bytes would split that character.
  const std::string request = std::string(3999, 'r') + "\u00e9\u00e9";  // 4,001 characters, more bytes
  roll_over_turn_evidence(ev, request);
  ASSERT_EQ(ev.history.size(), 1u);
  EXPECT_EQ(ev.history[0].request, std::string(3999, 'r') + "\u00e9");
  EXPECT_EQ(ev.history[0].actions, "(+4 earlier actions dropped)\n#56 [read] bash make \u2192 ok (0b)\n");
  EXPECT_EQ(ev.history[0].entries.size(), 1u);
  EXPECT_EQ(ev.history[0].grounds, (std::vector<record::NumberedText>{{56, "ground"}}));

  // Starts from an empty ledger, so whatever is not set here must have been cleared. The task's
  // start tree and its calls move to the "earlier" fields, and the turn's start tree is dropped.
  record::EvidenceLedger expected;
  expected.history = ev.history;
  expected.tree_at_earlier_task_start = record::StampMap{{"a", 1}};
  expected.earlier_calls_ran = {{1, 2}};
  // Numbering goes on across tasks, and both checkpoints move up to 57, past the calls of the
  // finished task.
  expected.next_sequence = expected.collapse_checkpoint = expected.gate_checkpoint = 57;
  expected.works_outside_calls = true;
  EXPECT_EQ(ev, expected);
}

TEST(TurnEvidence, HistoryKeepsItsLimits) {
  record::EvidenceLedger ev;
  roll_over_turn_evidence(ev, "first prompt");  // no calls yet: no item
  EXPECT_TRUE(ev.history.empty());
  // Four tasks are rolled over and three items are kept, so "task 0" is the one that falls out.
  for (std::uint64_t task = 0; task < 4; ++task) {
    work_on_task(ev, task, "g");
    roll_over_turn_evidence(ev, "task " + std::to_string(task));
  }
  ASSERT_EQ(ev.history.size(), 3u);
  EXPECT_EQ(ev.history.front().request, "task 1");
  EXPECT_EQ(ev.history.back().request, "task 3");

  // Grounds over the character limit push out the oldest items, the new one too.
  work_on_task(ev, 9, std::string(300000, 'g'));
  roll_over_turn_evidence(ev, "big");
  ASSERT_EQ(ev.history.size(), 3u);
  work_on_task(ev, 10, std::string(300000, 'h'));
  roll_over_turn_evidence(ev, "bigger");
  ASSERT_EQ(ev.history.size(), 1u);
  EXPECT_EQ(ev.history.front().request, "bigger");
  // This one is over the limit by itself, so removing the oldest items goes on until the history
  // is empty.
  work_on_task(ev, 11, std::string(512001, 'i'));
  roll_over_turn_evidence(ev, "too big");
  EXPECT_TRUE(ev.history.empty());
}

TEST(TurnEvidence, StartTreesAndGateReset) {
  record::EvidenceLedger ev;
  set_turn_start_trees(ev, record::StampMap{{"f", 3}});
  EXPECT_EQ(ev.tree_at_task_start, (record::StampMap{{"f", 3}}));
  EXPECT_EQ(ev.tree_at_turn_start, (record::StampMap{{"f", 3}}));
  // An absent tree overwrites both fields, so a tree from an earlier turn cannot be taken for the
  // start of this one.
  set_turn_start_trees(ev, std::nullopt);
  EXPECT_FALSE(ev.tree_at_task_start);
  EXPECT_FALSE(ev.tree_at_turn_start);

  session::LiveSession session = session::attach_session_state("tr-1", "test:model", nullptr);
  record::TurnState& turn = session.data.turn;
  turn.plan_evidence_checkpoint = 5;
  turn.detectors.agent_dirty = turn.detectors.readback_only_clearance = true;
  turn.detectors.mutated_paths = {"p"};
  turn.detectors.identical_rounds = 2;
  turn.gate_deferred = turn.gate_failed = turn.final_message_sent_back = turn.edge_check_sent = true;
  turn.gate_task = record::ResolvedTask{};
  turn.gate_iterations = 2;
  turn.nudge_iterations = 2;
  turn.passed_tree = 4;
  turn.last_gate_gaps = {"gap"};
  turn.turn_answers = {"kept"};
  reset_turn_gate_state(session);
  // Compared as a whole with a fresh turn: only the count of identical rounds and the answers
  // survive the reset, while the gate, nudge and mutation fields set above return to their
  // defaults.
  record::TurnState expected;
  expected.detectors.identical_rounds = 2;
  expected.turn_answers = {"kept"};
  EXPECT_EQ(turn, expected);
}

}  // namespace
}  // namespace wendro::handlers
