/*
 * Merges leftover answer parts into a handler's answer, then fits the plan to the session: one
 * with a plan tool keeps the plan member, any other gets the plan as text where a marker asks for
 * it.
 */
#include "wendro/server/answer_items.hpp"

#include "wendro/session/entry.hpp"
#include "wendro/session/handler_helpers.hpp"

namespace wendro::server {

namespace {

constexpr std::string_view kPlanMarker = "{plan_checklist}";

template <typename T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

void replace_all(std::string& text, std::string_view marker, const std::string& with) {
  // The search resumes after the inserted text, so a plan that itself contains the marker is not
  // expanded again and the loop ends.
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size()))
    text.replace(at, marker.size(), with);
}

}  // namespace

void merge_answer_items(const session::LiveSession& state, hooks::HookAnswer& answer, session::AnswerParts items) {
  append(answer.notice, items.notices);
  append(answer.note, items.notes);
  append(answer.result_note, items.result_notes);
  append(answer.usage, items.usage);
  if (items.plan_change) answer.plan = std::move(items.plan_change);
  if (session::session_has_plan_tool(state)) return;

  // Drops a plan change taken from the items just above as well as the handler's own.
  answer.plan.reset();
  auto holds_marker = [](const std::vector<std::string>& texts) {
    for (const auto& text : texts)
      if (text.find(kPlanMarker) != std::string::npos) return true;
    return false;
  };
  // Without a marker the plan is not rendered at all.
  if (!holds_marker(answer.note) && !holds_marker(answer.result_note)) return;
  const std::string plan = session::render_plan_for_session(state.id);
  for (auto& text : answer.note) replace_all(text, kPlanMarker, plan);
  for (auto& text : answer.result_note) replace_all(text, kPlanMarker, plan);
}

}  // namespace wendro::server
