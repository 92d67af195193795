/*
 * Turns the agent's status line into the turn's self-report fields. The state is read first and
 * decides everything: without a valid one the earlier report is wiped, otherwise recalled memories
 * are credited and the report is rewritten as a whole. Both JSON readers share one template that
 * maps a name to an enum value.
 */
#include "wendro/session/self_report.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"

namespace wendro::session {

namespace {

template <typename E>
std::optional<E> read_named_unit(const nlohmann::json& value) {
  if (value.is_string()) return codec::enum_from_name<E>(value.get_ref<const std::string&>());
  // Only the key counts and its value is ignored, so {"x": 1} reads like "x". An object with two
  // keys gives none, as neither could be preferred.
  if (value.is_object() && value.size() == 1) return codec::enum_from_name<E>(value.begin().key());
  return std::nullopt;
}

}  // namespace

std::optional<record::ProgressState> read_progress_state(const nlohmann::json& value) {
  return read_named_unit<record::ProgressState>(value);
}

std::optional<record::PlanSignal> read_plan_signal(const nlohmann::json& value) {
  return read_named_unit<record::PlanSignal>(value);
}

void take_in_status_line(record::TurnState& turn, bool supervising, const std::optional<record::Status>& status) {
  const std::optional<record::ProgressState> state =
      supervising && status ? codec::enum_from_name<record::ProgressState>(status->state) : std::nullopt;
  if (!state) {
    turn.last_self_report.reset();
    turn.pending_plan_signal.reset();
    turn.last_self_report_reason.reset();
    turn.last_self_report_handoff.reset();
    return;
  }
  if (auto memories = status->fields.find("memories"); memories != status->fields.end()) {
    const nlohmann::json& list = memories->second.get();
    if (list.is_array()) {
      for (const nlohmann::json& item : list) {
        if (!item.is_string()) continue;
        const std::string_view id = utf8::trim_space(item.get_ref<const std::string&>());
        for (const record::RecalledRef& ref : turn.recalled_refs) {
          // An id counts only when a recall reference of this turn starts with it, so unknown ids
          // are dropped silently. Trimming lets " m1 " match "m1".
          if (ref[0] == id) {
            turn.used_memory_ids.emplace(id);
            break;
          }
        }
      }
    }
  }
  std::optional<record::PlanSignal> plan;
  if (auto signal = status->fields.find("plan"); signal != status->fields.end())
    plan = read_plan_signal(signal->second.get());
  // Written even when the line has no readable plan signal, so one left by an earlier line does
  // not linger.
  turn.pending_plan_signal = plan;
  turn.last_self_report = state;
  // An empty focus becomes none here, while the handoff below stores an empty text for a missing
  // one.
  turn.last_self_report_reason =
      status->focus && !status->focus->empty() ? status->focus : std::optional<std::string>{};
  turn.last_self_report_handoff = record::SelfReportHandoff{
      .focus = status->focus.value_or(""), .next = status->next.value_or(""), .carry = status->carry};
}

}  // namespace wendro::session
