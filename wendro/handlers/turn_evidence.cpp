/*
 * Closes the books of a finished task so the next one starts with an empty ledger and fresh gate
 * counters. The roll-over must come before set_turn_start_trees, because it hands
 * tree_at_task_start on as the earlier task's tree; the other way round, the new task's tree would
 * be filed as the old one's.
 */
#include "wendro/handlers/turn_evidence.hpp"

#include <utility>

#include "wendro/core/utf8.hpp"
#include "wendro/session/recent_calls.hpp"

namespace wendro::handlers {

namespace {

constexpr std::size_t kHistoryItems = 3;
constexpr std::uint64_t kHistoryGroundChars = 512000;
constexpr std::size_t kHistoryRequestChars = 4000;

std::uint64_t history_ground_chars(const std::deque<record::HistoricalEvidence>& history) {
  std::uint64_t total = 0;
  for (const auto& item : history) {
    for (const auto& ground : item.grounds) total += utf8::count_scalars(ground.second);
  }
  return total;
}

}  // namespace

void roll_over_turn_evidence(record::EvidenceLedger& evidence, std::string_view finished_request) {
  evidence.tree_at_earlier_task_start = std::exchange(evidence.tree_at_task_start, std::nullopt);
  evidence.earlier_calls_ran = std::exchange(evidence.calls_ran, {});
  if (!evidence.entries.empty()) {
    record::HistoricalEvidence item;
    item.request = utf8::first_scalars(finished_request, kHistoryRequestChars);
    // The actions are formatted from the ledger's entries, so this has to happen before the next
    // line moves those entries out.
    item.actions = session::format_recent_tool_calls(evidence, 0);
    item.entries = std::exchange(evidence.entries, {});
    item.grounds = std::exchange(evidence.grounds, {});
    evidence.history.push_back(std::move(item));
  }
  while (evidence.history.size() > kHistoryItems) evidence.history.pop_front();
  // Drops oldest first until the sum fits: items of 300,000, 200,000 and 100,000 characters lose
  // the first and keep 300,000. A single item over the limit goes too, which leaves the history
  // empty.
  while (!evidence.history.empty() && history_ground_chars(evidence.history) > kHistoryGroundChars) {
    evidence.history.pop_front();
  }
  evidence.pinned_cases.reset();
  evidence.unsettled_notes_sent = 0;
  evidence.last_noted_cases.clear();
  evidence.entries.clear();
  evidence.mutated_paths.clear();
  evidence.calls_running.clear();
  evidence.recent_commands.clear();
  evidence.grounds.clear();
  evidence.tree_at_turn_start.reset();
  evidence.dropped = 0;
  evidence.ground_chars = 0;
  // Both checkpoints move to the next number to be given out, so entries of the finished task lie
  // before them.
  evidence.collapse_checkpoint = evidence.next_sequence;
  evidence.gate_checkpoint = evidence.next_sequence;
}

void set_turn_start_trees(record::EvidenceLedger& evidence, std::optional<record::StampMap> fingerprint) {
  evidence.tree_at_turn_start = fingerprint;
  evidence.tree_at_task_start = std::move(fingerprint);
}

void reset_turn_gate_state(session::LiveSession& session) {
  record::TurnState& turn = session.data.turn;
  turn.plan_evidence_checkpoint = 0;
  turn.detectors.agent_dirty = false;
  turn.detectors.readback_only_clearance = false;
  turn.detectors.mutated_paths.clear();
  turn.gate_deferred = false;
  turn.gate_failed = false;
  turn.final_message_sent_back = false;
  turn.edge_check_sent = false;
  turn.gate_task.reset();
  // run_turn_end_job arms the completion check only below 3 iterations, so the zero makes it
  // available again.
  turn.gate_iterations = 0;
  turn.nudge_iterations = 0;
  turn.passed_tree.reset();
  turn.last_gate_gaps.clear();
}

}  // namespace wendro::handlers
