/*
 * Describes how the turn block and the structs inside it map to keyed fields, and supplies the
 * state a new session begins with. Each Record specialisation pairs key strings with member
 * pointers in a constexpr tuple, and TurnState's table reaches the nested structs through its
 * members. The two macros at the end define the codecs that turn_state.hpp declares. Renaming a
 * member breaks the build here, but changing a key string does not, although it changes the name
 * the field goes by.
 */
#include "wendro/record/turn_state.hpp"

namespace wendro::record {

// The member initialisers of TurnState are the values a fresh session starts
// its turn with.
TurnState default_session_state() { return TurnState{}; }

}  // namespace wendro::record

namespace wendro::codec {

using namespace wendro::record;

template <>
struct Record<Detectors> {
  static constexpr std::string_view display = "Detectors";
  // The empty braces run the member initialisers: empty containers, zero counts, false flags and
  // no verified_fp.
  static Detectors default_instance() { return {}; }
  // Both seen and seen_order are listed, since the order of the values cannot be rebuilt from the
  // sorted set.
  static constexpr auto fields = std::tuple{
      defaulted("loop_window", &Detectors::loop_window),
      defaulted("identical_rounds", &Detectors::identical_rounds),
      defaulted("rounds_since_progress", &Detectors::rounds_since_progress),
      defaulted("novelty_window", &Detectors::novelty_window),
      defaulted("seen", &Detectors::seen),
      defaulted("seen_order", &Detectors::seen_order),
      defaulted("verified_fp", &Detectors::verified_fp),
      defaulted("agent_dirty", &Detectors::agent_dirty),
      defaulted("mutated_paths", &Detectors::mutated_paths),
      defaulted("readback_only_clearance", &Detectors::readback_only_clearance),
      defaulted("failed_commands", &Detectors::failed_commands),
      defaulted("failed_command_rounds", &Detectors::failed_command_rounds),
  };
};

// Both keys are marked required and there is no default_instance, so the table offers no
// substitute for half a signature.
template <>
struct Record<StuckSignature> {
  static constexpr std::string_view display = "StuckSignature";
  static constexpr auto fields = std::tuple{
      required("key", &StuckSignature::key),
      required("hex", &StuckSignature::hex),
  };
};

// Every member is marked required although the struct has initialisers; those serve objects built
// in code. advise_open in TurnState is marked defaulted, so the list as a whole has a default
// while the members of its elements have none.
template <>
struct Record<OpenAdvice> {
  static constexpr std::string_view display = "OpenAdvice";
  static constexpr auto fields = std::tuple{
      required("sequence", &OpenAdvice::sequence),     required("signature", &OpenAdvice::signature),
      required("arm", &OpenAdvice::arm),               required("advised", &OpenAdvice::advised),
      required("calls_hash", &OpenAdvice::calls_hash), required("rounds_left", &OpenAdvice::rounds_left),
      required("changed", &OpenAdvice::changed),
  };
};

// Marked defaulted but without a default_instance, unlike Detectors and TurnState. The members
// have no initialisers, so the struct's defaults and those of each member's own type agree: empty
// texts and an empty list.
template <>
struct Record<SelfReportHandoff> {
  static constexpr std::string_view display = "SelfReportHandoff";
  static constexpr auto fields = std::tuple{
      defaulted("focus", &SelfReportHandoff::focus),
      defaulted("next", &SelfReportHandoff::next),
      defaulted("carry", &SelfReportHandoff::carry),
  };
};

// turn_start_benefits is marked defaulted in TurnState's table, but the five counts here are
// required: the default covers the block as a whole, not a single count.
template <>
struct Record<Benefits> {
  static constexpr std::string_view display = "Benefits";
  static constexpr auto fields = std::tuple{
      required("saved_tokens", &Benefits::saved_tokens), required("shortened", &Benefits::shortened),
      required("sent_back", &Benefits::sent_back),       required("fixed", &Benefits::fixed),
      required("blocked", &Benefits::blocked),
  };
};

template <>
struct Record<ShownLessons> {
  static constexpr std::string_view display = "ShownLessons";
  static constexpr auto fields = std::tuple{
      required("ids", &ShownLessons::ids),
      required("in_history", &ShownLessons::in_history),
  };
};

// Has a codec definition of its own below, unlike the other nested structs in these tables, and
// TurnState holds it inside Lenient instead of bare.
template <>
struct Record<SpecialistBrief> {
  static constexpr std::string_view display = "SpecialistBrief";
  static constexpr auto fields = std::tuple{
      required("source", &SpecialistBrief::source),
      required("text", &SpecialistBrief::text),
  };
};

template <>
struct Record<TurnState> {
  static constexpr std::string_view display = "TurnState";
  // Goes through default_session_state so that field defaults and a fresh session share one set of
  // initial values. This matters for completion_gate_eligible, which starts true where a bare
  // bool{} would be false.
  static TurnState default_instance() { return default_session_state(); }
  // Every member of the struct has an entry here, in the struct's order, but the compiler does not
  // tie the two lists together. A member added to the struct alone still compiles and takes part
  // in operator==, yet this table does not know it.
  static constexpr auto fields = std::tuple{
      defaulted("turn_answers", &TurnState::turn_answers),
      defaulted("learning_injected", &TurnState::learning_injected),
      defaulted("active_user_rules", &TurnState::active_user_rules),
      defaulted("stored_user_rules", &TurnState::stored_user_rules),
      defaulted("user_wide_rules", &TurnState::user_wide_rules),
      defaulted("used_memory_ids", &TurnState::used_memory_ids),
      defaulted("pending_recall", &TurnState::pending_recall),
      defaulted("learning_extracted", &TurnState::learning_extracted),
      defaulted("learning_outcome", &TurnState::learning_outcome),
      defaulted("last_self_report", &TurnState::last_self_report),
      defaulted("detectors", &TurnState::detectors),
      defaulted("gate_iterations", &TurnState::gate_iterations),
      defaulted("completion_gate_eligible", &TurnState::completion_gate_eligible),
      defaulted("gate_deferred", &TurnState::gate_deferred),
      defaulted("nudge_iterations", &TurnState::nudge_iterations),
      defaulted("final_message_sent_back", &TurnState::final_message_sent_back),
      defaulted("edge_check_sent", &TurnState::edge_check_sent),
      defaulted("passed_tree", &TurnState::passed_tree),
      defaulted("gate_failed", &TurnState::gate_failed),
      defaulted("last_gate_gaps", &TurnState::last_gate_gaps),
      defaulted("steer_pending", &TurnState::steer_pending),
      defaulted("steer_attempt", &TurnState::steer_attempt),
      defaulted("steer_last_signal", &TurnState::steer_last_signal),
      defaulted("last_steered_calls", &TurnState::last_steered_calls),
      defaulted("advise_notes", &TurnState::advise_notes),
      defaulted("advise_open", &TurnState::advise_open),
      defaulted("advise_alarms", &TurnState::advise_alarms),
      defaulted("last_self_report_reason", &TurnState::last_self_report_reason),
      defaulted("last_self_report_handoff", &TurnState::last_self_report_handoff),
      defaulted("pending_plan_signal", &TurnState::pending_plan_signal),
      defaulted("plan_evaluated", &TurnState::plan_evaluated),
      defaulted("planner_failed", &TurnState::planner_failed),
      defaulted("plan_evidence_checkpoint", &TurnState::plan_evidence_checkpoint),
      defaulted("recalled_refs", &TurnState::recalled_refs),
      defaulted("evidence", &TurnState::evidence),
      defaulted("gate_task", &TurnState::gate_task),
      defaulted("specialist_brief", &TurnState::specialist_brief),
      defaulted("active_memory_pack", &TurnState::active_memory_pack),
      defaulted("shown_lessons", &TurnState::shown_lessons),
      defaulted("turn_start_benefits", &TurnState::turn_start_benefits),
      defaulted("sent_back_this_turn", &TurnState::sent_back_this_turn),
      defaulted("saved_pending", &TurnState::saved_pending),
      defaulted("saved_in_context", &TurnState::saved_in_context),
  };
};

}  // namespace wendro::codec

// Placed after the tables because an explicit specialisation must be declared before the first use
// that would instantiate the template. It stands outside the codec namespace, with fully qualified
// names, like the declarations in the header.
WENDRO_RECORD_CODEC_DEFINE(wendro::record::SpecialistBrief)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::TurnState)
