#pragma once
// What the gate tells the agent: the findings sent back, the one advisory
// completion-check note of an unsettled verdict, and the helpers around
// them (case lists, hand-off text, the pass, fail and stall bookings).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/hooks/answer.hpp"
#include "wendro/record/ledger.hpp"
#include "wendro/record/steering.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/gate_answer/verdict.hpp"

namespace wendro::supervisor::gate {

// (condition number, case text)
using CasePair = std::pair<std::uint64_t, std::string>;
enum class CaseForm : std::uint8_t { unchecked, pinned };

// The findings as the agent reads them (escaped), in a pay-attention block.
std::string gate_feedback_block(const std::vector<std::string>& findings);
// The completion-check note of an unsettled verdict, or none; counts a note
// given in the ledger's `unsettled_notes_sent`.
std::optional<std::string> unsettled_note(const gate_answer::GateVerdict& verdict, std::uint64_t max_unsettled_notes,
                                          bool unsettled_advisory, record::EvidenceLedger& ledger);
// Puts the note into the answer: as its `continue` (with the reminder) when
// the agent's plugin takes one at turn end, else into its context.
void send_gate_note(const session::LiveSession& session, hooks::HookAnswer& answer, std::string note);

std::string dashed_list(std::string_view heading, const std::vector<std::string>& items);
std::vector<std::string> uncovered_case_lines(const std::vector<CasePair>& cases);
std::vector<CasePair> collect_condition_cases(const std::vector<gate_answer::ConditionReviewItem>& items,
                                              CaseForm form);
bool same_normalized_texts(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool same_case_pairs(const std::vector<CasePair>& a, const std::vector<CasePair>& b);

// "{focus}\nProposed next action: {next}" with `next` cut to 500 tokens.
std::optional<std::string> handoff_text(const std::optional<record::SelfReportHandoff>& handoff);
std::optional<std::string> first_present_text(std::optional<std::string> first,
                                              const std::optional<std::string>& second);

// Process-wide counts of the gate's verdicts.
struct GateCounters {
  std::uint64_t runs = 0;
  std::uint64_t passes = 0;
  std::uint64_t fails = 0;
  std::uint64_t stalls = 0;
};
GateCounters gate_counters();
void count_gate_run();
// `pass`, `fail` or `stall` once on the gate mechanic, and in the counters.
void count_gate_pass();
void count_gate_fail();
void count_gate_stall();

}  // namespace wendro::supervisor::gate
