#pragma once
// The operations on the current session's sidecar plan: start, advance,
// revise and finish, each with its limits and messages. Every change is
// booked as an outcome of the `plan` mechanic and, inside a hook event, put
// into the event's answer. The slot, the saved form and the texts live in
// wendro/session/session_tables.hpp.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/record/plan_action.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::supervisor {

// A task as the plan manager proposes it.
struct PlanTaskDirective {
  std::string title;
  std::string done_when;
  bool operator==(const PlanTaskDirective&) const = default;
};

inline constexpr std::size_t kMaxPlanTasks = 6;

// (title, done_when) of each directive, trimmed.
std::vector<record::PlanActionTask> copy_task_drafts(const std::vector<PlanTaskDirective>& directives);
Result<session::SidecarTask> build_plan_task(const PlanTaskDirective& directive);
// At least `minimum` and at most kMaxPlanTasks directives, each with a title
// and a condition.
Result<std::vector<session::SidecarTask>> build_plan_tasks(const std::vector<PlanTaskDirective>& directives,
                                                           std::size_t minimum);

// Sets touched_at to now in Unix seconds (0 before 1970).
void stamp_plan_touched(session::SidecarPlan& plan);
// Completes the task at `current` with the summary and moves on.
Status complete_current_task(std::optional<session::SidecarPlan>& plan, const std::string& summary);

bool has_live_plan();
// A new plan of at least 2 tasks in the current slot, replacing any other.
Status start_sidecar_plan(std::string_view title, const std::vector<PlanTaskDirective>& directives);
Status advance_sidecar_plan(std::string_view summary);
// Replaces the current task and every later one with the new tasks.
Status revise_sidecar_plan(std::string_view reason, const std::vector<PlanTaskDirective>& directives);
// Completes the remaining tasks and removes the plan; without a live plan
// nothing happens.
Status finish_sidecar_plan(std::string_view summary);

// Books the change and puts it into the running event's answer.
void record_plan_change(record::PlanAction change);

// One open task whose runtime condition was reported broken.
struct BrokenCondition {
  std::string title;
  std::uint64_t number = 0;  // 1-based
  std::string valid_if;
};
std::optional<BrokenCondition> broken_condition_of(const session::SidecarTask& task, std::size_t position);

// The marker that stands in a reminder for one set of broken conditions.
std::string broken_conditions_marker(const std::vector<BrokenCondition>& broken);

// When `enabled` and the client takes notes: a reminder of the open tasks
// whose runtime condition broke goes into the event's answer notes, and the
// plan manager is asked to reassess. A set of conditions already reminded
// of (its marker is in the conversation) is not repeated.
void steer_broken_plan_conditions(session::LiveSession& state, bool enabled, bool accepts_note);

// What the turn end needs of the turn's task and of the agent.
struct TurnEndFacts {
  std::string plan_at_turn_start;
  bool plan_relevant = false;
  bool answer_only = false;
  std::optional<std::string> final_report;
};
inline constexpr std::string_view kDefaultFinishSummary = "Specialist reported completion";
// Finishes the current session's plan when the turn that ends owned it.
void finalize_plan_at_turn_end(const TurnEndFacts& facts);

}  // namespace wendro::supervisor
