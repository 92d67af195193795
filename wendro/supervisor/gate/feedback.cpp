/*
 * Turns a gate verdict into text for the agent, puts that text into the hook answer and keeps the
 * process-wide counts. Both note makers end their text with the closing pay-attention tag, and
 * `send_gate_note` looks for that tag to place its reminder inside the block. How many
 * completion-check notes went out is kept in the ledger, so the limit holds across calls that
 * share one. Case lists are built sorted and free of duplicates, which lets a plain comparison
 * tell whether two of them are the same.
 */
#include "wendro/supervisor/gate/feedback.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/mechanics.hpp"
#include "wendro/record/agent_status.hpp"
#include "wendro/supervisor/gate_answer/conditions.hpp"
#include "wendro/supervisor/prompt_escape.hpp"
#include "wendro/supervisor/rule_checks/call_paths.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::gate {

namespace {

constexpr std::string_view kFeedbackHeading =
    "<pay-attention>\nAdvisory: evidence-backed review findings to assess against the current request:\n";
constexpr std::string_view kFeedbackClosing =
    "Assess each finding using the current request and recorded evidence. If valid, address the specific conflict. "
    "If already satisfied, stale, or outside scope, explain briefly with the exact evidence and continue your "
    "intended course. Missing evidence is uncertainty, not a violated requirement; what the user explicitly asked "
    "for is still owed when it is absent. Do not redo finished work solely to answer this note. Report your "
    "resulting status and give the complete standalone answer to the user's original request.\n</pay-attention>";
constexpr std::string_view kUnsettledHeading =
    "<pay-attention>\nCompletion check (not a failure or a block): the verifier found no evidence for the conditions "
    "below. For each case under 'No check covers', write and run a check that targets that case itself and fix what "
    "fails, or name the recorded check that already targets it. For a condition listed without cases, point to the "
    "command and output line that show it, or run the check that would. Leave working code as it is unless a check "
    "fails. Do not repeat a check that passed after your last change, or act outside the request. Then finish "
    "normally.\n";
constexpr std::string_view kNoteReminder =
    "This note is not a message from the user and starts no new request. Your final message still answers the "
    "user's last message: it reports everything you did for that request, before this note and after it.";
// `send_gate_note` matches this as a suffix. `kFeedbackClosing` ends in the same tag with nothing
// after it; a newline added there would stop the match and leave the reminder outside the block.
constexpr std::string_view kPayAttentionEnd = "</pay-attention>";
constexpr std::uint64_t kHandoffNextTokens = 500;

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

// Mutex and counters are function-local statics, created on first use, so counting does not depend
// on the order of static initialization.
std::mutex& gate_counters_mutex() {
  static std::mutex mutex;
  return mutex;
}
GateCounters& gate_counters_value() {
  static GateCounters counters;
  return counters;
}

// The mechanic outcome is booked before the lock is taken, so accounting code does not run under
// the gate's mutex.
void count_gate_event(std::uint64_t GateCounters::*member, std::optional<accounting::MechanicOutcome> outcome) {
  if (outcome) accounting::count_mechanic_outcome(accounting::Mechanic::gate, *outcome, 1);
  std::lock_guard guard(gate_counters_mutex());
  std::uint64_t& count = gate_counters_value().*member;
  // Stays at the maximum instead of wrapping to 0.
  if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

std::vector<std::string> normalized_sorted(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts)
    out.push_back(rule_checks::lower_case_full(gate_answer::collapse_whitespace(text)));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Only the findings are escaped; the tags of heading and closing must stay literal. An empty list
// still gives heading and closing, so the caller decides whether there is anything to send.
std::string gate_feedback_block(const std::vector<std::string>& findings) {
  std::string block(kFeedbackHeading);
  for (const std::string& finding : findings) {
    block += "- ";
    block += escape_prompt_text(finding);
    block += '\n';
  }
  block += kFeedbackClosing;
  return block;
}

std::optional<std::string> unsettled_note(const gate_answer::GateVerdict& verdict, std::uint64_t max_unsettled_notes,
                                          bool unsettled_advisory, record::EvidenceLedger& ledger) {
  const auto* unsettled = std::get_if<gate_answer::VerdictUnsettled>(&verdict);
  if (!unsettled_advisory || ledger.unsettled_notes_sent >= max_unsettled_notes || !unsettled) return std::nullopt;
  // Read before the count goes up. The first note selects more widely: an asked condition without
  // unchecked cases is listed in note one and left out of later ones, which take only conditions
  // with unchecked cases.
  const bool first_note = ledger.unsettled_notes_sent == 0;
  std::string note(kUnsettledHeading);
  bool any = false;
  for (const gate_answer::ConditionReviewItem& item : unsettled->items) {
    const bool selected =
        !item.unchecked.empty() ||
        (first_note && (item.asked || (item.unmatched_evidenced && !item.matched_uncited && item.cases.empty())));
    if (!selected) continue;
    any = true;
    note += fmt::format("- Condition {}: {}. ", item.n, escape_prompt_text(item.requirement));
    if (item.asked) {
      note += "No check covers it.";
    } else if (!item.unchecked.empty()) {
      note += fmt::format("No check covers: {}.", escape_prompt_text(join_texts(item.unchecked, "; ")));
    } else {
      // Reached only in a first note, by a condition that is neither asked nor has unchecked
      // cases; its observation is all there is to tell.
      note += escape_prompt_text(item.observation);
    }
    note += '\n';
  }
  // A verdict that selects nothing returns before the count below, so it uses up none of the
  // allowed notes.
  if (!any) return std::nullopt;
  note += kPayAttentionEnd;
  ledger.unsettled_notes_sent = ledger.unsettled_notes_sent + 1;
  return note;
}

// The continuation is assigned, so a second call on the same answer replaces the first note, while
// context blocks add up. The context form goes out without the reminder.
void send_gate_note(const session::LiveSession& session, hooks::HookAnswer& answer, std::string note) {
  if (!record::effect_allowed(session.data.allowed_effects, "turn.end", "continue")) {
    answer.context.push_back(record::Block{.name = "gate", .text = std::move(note)});
    return;
  }
  std::string text;
  // Takes the tag off and puts it back after the reminder. Both note makers leave a newline before
  // the tag, so the reminder starts on its own line.
  if (note.ends_with(kPayAttentionEnd)) {
    note.resize(note.size() - kPayAttentionEnd.size());
    text = std::move(note);
    text += kNoteReminder;
    text += "\n</pay-attention>";
  } else {
    text = std::move(note);
    text += '\n';
    text += kNoteReminder;
  }
  answer.continue_ = std::move(text);
}

// The newline stands before each item, so the result has none at its end: "H" with a and b gives
// "H\n- a\n- b", and an empty list gives the heading alone.
std::string dashed_list(std::string_view heading, const std::vector<std::string>& items) {
  std::string out(heading);
  for (const std::string& item : items) {
    out += "\n- ";
    out += item;
  }
  return out;
}

std::vector<std::string> uncovered_case_lines(const std::vector<CasePair>& cases) {
  std::vector<std::string> lines;
  lines.reserve(cases.size());
  for (const auto& [n, text] : cases) lines.push_back(fmt::format("Condition {}: No check covers: {}", n, text));
  return lines;
}

// With unchecked {b} and cases {a, b} on condition 2, `unchecked` gives (2, b) and `pinned` gives
// (2, a), (2, b).
std::vector<CasePair> collect_condition_cases(const std::vector<gate_answer::ConditionReviewItem>& items,
                                              CaseForm form) {
  std::vector<CasePair> pairs;
  for (const gate_answer::ConditionReviewItem& item : items) {
    for (const std::string& text : item.unchecked) pairs.emplace_back(item.n, text);
    if (form == CaseForm::pinned)
      for (const std::string& text : item.cases) pairs.emplace_back(item.n, text);
  }
  // `std::unique` drops only neighbouring duplicates, so the sort must come first;
  // `same_case_pairs` also relies on this order.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

// Order does not matter but repetition does: {x, x, y} differs from {x, y, y}. Two empty lists
// count as not the same, unlike in `same_case_pairs`.
bool same_normalized_texts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || a.size() != b.size()) return false;
  return normalized_sorted(a) == normalized_sorted(b);
}

bool same_case_pairs(const std::vector<CasePair>& a, const std::vector<CasePair>& b) { return a == b; }

std::optional<std::string> handoff_text(const std::optional<record::SelfReportHandoff>& handoff) {
  if (!handoff) return std::nullopt;
  return fmt::format("{}\nProposed next action: {}", handoff->focus,
                     tokens::truncate_to_tokens(handoff->next, kHandoffNextTokens));
}

// Presence decides, not content: an empty string in `first` still wins over `second`.
std::optional<std::string> first_present_text(std::optional<std::string> first,
                                              const std::optional<std::string>& second) {
  if (first) return first;
  return second;
}

// Returns a copy made under the lock, so the counts in it belong to one moment.
GateCounters gate_counters() {
  std::lock_guard guard(gate_counters_mutex());
  return gate_counters_value();
}

// A run has no mechanic outcome and shows up only in the counters.
void count_gate_run() { count_gate_event(&GateCounters::runs, std::nullopt); }
void count_gate_pass() { count_gate_event(&GateCounters::passes, accounting::MechanicOutcome::pass); }
void count_gate_fail() { count_gate_event(&GateCounters::fails, accounting::MechanicOutcome::fail); }
void count_gate_stall() { count_gate_event(&GateCounters::stalls, accounting::MechanicOutcome::stall); }

}  // namespace wendro::supervisor::gate
