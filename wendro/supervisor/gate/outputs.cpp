/*
 * Keeps two bounded stores of command output in the ledger, recent tails and full texts by
 * sequence number, and withdraws a passed tree when a later output points to a failure. Background
 * output reported at turn end goes through the same functions, under the number its call received
 * when it was recorded.
 */
#include "wendro/supervisor/gate/outputs.hpp"

#include <algorithm>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/gate_answer/cut_view.hpp"
#include "wendro/supervisor/log_lines.hpp"

namespace wendro::supervisor::gate {

void record_call_output(record::EvidenceLedger& ledger, std::optional<std::uint64_t> sequence,
                        std::string_view command, std::string_view output) {
  const std::uint64_t chars = utf8::count_scalars(output);
  std::string kept;
  if (chars <= kCommandTailChars) {
    kept = output;
  } else {
    // The front part is reduced to its failure lines and the last 2,000 characters stay verbatim:
    // of 2,500 characters, the first 500 are summarized. `cut` is a prefix of the output, so its
    // byte size is also where the tail begins.
    const std::string_view cut = utf8::first_scalars(output, chars - kCommandTailChars);
    kept = gate_answer::failure_lines_summary(cut);
    kept += "\xe2\x80\xa6";
    kept += output.substr(cut.size());
  }
  ledger.recent_commands.push_back({std::string(command), std::move(kept), sequence});
  while (ledger.recent_commands.size() > 3) ledger.recent_commands.pop_front();
}

void record_ground_output(record::EvidenceLedger& ledger, std::uint64_t sequence, std::string_view output) {
  if (output.empty()) return;
  // Bounds a single output to the capacity of the whole store.
  const std::string_view stored = utf8::first_scalars(output, kGroundChars);
  const std::uint64_t chars = utf8::count_scalars(stored);
  auto held = std::find_if(ledger.grounds.begin(), ledger.grounds.end(),
                           [sequence](const record::NumberedText& ground) { return ground.first == sequence; });
  // A second output under the same number is appended to the first, as when background work
  // reports after its call was recorded. The extra 1 in the count is the joining newline.
  if (held != ledger.grounds.end()) {
    held->second += '\n';
    held->second += stored;
    ledger.ground_chars += chars + 1;
  } else {
    ledger.grounds.emplace_back(sequence, std::string(stored));
    ledger.ground_chars += chars;
  }
  std::size_t drop = 0;
  // Drops whole outputs from the front until the total fits. If one number has grown past the
  // limit by appending, its text goes as a whole too.
  while (ledger.ground_chars > kGroundChars && drop < ledger.grounds.size()) {
    // The minimum keeps the unsigned total from wrapping below zero.
    ledger.ground_chars -= std::min(ledger.ground_chars, utf8::count_scalars(ledger.grounds[drop].second));
    ++drop;
  }
  ledger.grounds.erase(ledger.grounds.begin(), ledger.grounds.begin() + static_cast<std::ptrdiff_t>(drop));
}

void clear_passed_tree_on_failure(record::TurnState& turn, bool failed, std::string_view output) {
  if (!turn.passed_tree) return;
  if (failed) {
    turn.passed_tree.reset();
    return;
  }
  // A call that did not fail can still print failures, so its output is classified line by line
  // and the first recognized line ends the scan.
  std::size_t at = 0;
  while (at <= output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    if (classify_log_line(output.substr(at, end - at))) {
      turn.passed_tree.reset();
      return;
    }
    at = end + 1;
  }
}

void record_turn_outcomes_for_gate(session::LiveSession& session,
                                   const std::vector<hooks::BackgroundOutput>& background_outputs) {
  if (background_outputs.empty()) return;
  record::TurnState& turn = session.data.turn;
  record::EvidenceLedger& ledger = turn.evidence;
  ledger.works_outside_calls = true;
  for (const hooks::BackgroundOutput& item : background_outputs) {
    // Background output comes with no failure flag here, so its text alone decides.
    clear_passed_tree_on_failure(turn, false, item.output);
    const auto found = session.data.call_sequences.find(item.call_id);
    if (found != session.data.call_sequences.end()) {
      record_call_output(ledger, found->second, item.label, item.output);
      record_ground_output(ledger, found->second, item.output);
    } else {
      // Without a known call there is no number to store a full text under, so just the tail is
      // kept.
      record_call_output(ledger, std::nullopt, item.label, item.output);
    }
  }
}

}  // namespace wendro::supervisor::gate
