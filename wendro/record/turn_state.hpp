/*
 * Gathers the turn's state into one value, TurnState, built from the small structs here and those
 * of the included record headers. A default-constructed TurnState is the starting state, so
 * changing an initialiser changes both what new sessions begin with and the default instance in
 * turn_state.cpp. Equality compares all members, nested ones included.
 */
#pragma once
// The `turn` block of the session record: what the supervisor carries from
// one hook event to the next about the user turn in progress.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/record/ledger.hpp"
#include "wendro/record/lenient.hpp"
#include "wendro/record/resolution.hpp"
#include "wendro/record/steering.hpp"
#include "wendro/record/user_rules.hpp"

namespace wendro::record {

// The counts are unsigned, so a difference between two Benefits wraps when the subtracted count is
// larger: 3 - 5 gives 2^64 - 2.
struct Benefits {
  std::uint64_t saved_tokens = 0;
  std::uint64_t shortened = 0;
  std::uint64_t sent_back = 0;
  std::uint64_t fixed = 0;
  std::uint64_t blocked = 0;
  bool operator==(const Benefits&) const = default;
};

// Each map holds one value per key, but nothing here ties the maps together: a key may be in one
// of them only, or in both with different values.
struct ShownLessons {
  std::map<std::string, std::string> ids;
  std::map<std::string, std::string> in_history;
  bool operator==(const ShownLessons&) const = default;
};

struct SpecialistBrief {
  std::uint64_t source = 0;
  std::string text;
  bool operator==(const SpecialistBrief&) const = default;
};

struct TurnState {
  std::vector<std::string> turn_answers;
  bool learning_injected = false;
  std::vector<ActiveUserRule> active_user_rules;
  std::vector<StoredUserRule> stored_user_rules;
  std::vector<std::string> user_wide_rules;
  std::set<std::string> used_memory_ids;
  bool pending_recall = false;
  bool learning_extracted = false;
  LearningOutcome learning_outcome = LearningOutcome::unknown;
  std::optional<ProgressState> last_self_report;
  Detectors detectors;
  // Eight bits wide: counting up from 255 wraps to 0. The same goes for nudge_iterations.
  std::uint8_t gate_iterations = 0;
  bool completion_gate_eligible = true;
  bool gate_deferred = false;
  std::uint8_t nudge_iterations = 0;
  bool final_message_sent_back = false;
  bool edge_check_sent = false;
  // Empty and 0 are different states, so presence has to be tested with has_value() and not by
  // comparing with 0. The same holds for last_steered_calls.
  std::optional<std::uint64_t> passed_tree;
  bool gate_failed = false;
  std::vector<std::string> last_gate_gaps;
  std::optional<std::string> steer_pending;
  std::uint64_t steer_attempt = 0;
  SteerSignal steer_last_signal = SteerSignal::None;
  std::optional<std::uint64_t> last_steered_calls;
  std::vector<std::string> advise_notes;
  std::vector<OpenAdvice> advise_open;
  std::uint64_t advise_alarms = 0;
  std::optional<std::string> last_self_report_reason;
  std::optional<SelfReportHandoff> last_self_report_handoff;
  std::optional<PlanSignal> pending_plan_signal;
  bool plan_evaluated = false;
  bool planner_failed = false;
  std::uint64_t plan_evidence_checkpoint = 0;
  std::vector<RecalledRef> recalled_refs;
  EvidenceLedger evidence;
  Lenient<ResolvedTask> gate_task;
  Lenient<SpecialistBrief> specialist_brief;
  std::optional<std::string> active_memory_pack;
  ShownLessons shown_lessons;
  Benefits turn_start_benefits;
  bool sent_back_this_turn = false;
  std::uint64_t saved_pending = 0;
  std::uint64_t saved_in_context = 0;
  bool operator==(const TurnState&) const = default;
};

// The turn block of a freshly created session.
TurnState default_session_state();

}  // namespace wendro::record

// Of the structs declared here, these two get a codec declaration in the header; Benefits and
// ShownLessons have just their tables in turn_state.cpp.
WENDRO_RECORD_CODEC(wendro::record::SpecialistBrief);
WENDRO_RECORD_CODEC(wendro::record::TurnState);
