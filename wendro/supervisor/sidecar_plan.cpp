/*
 * Takes a session's plan through start, advance, revise and finish, and steers it when a task's
 * runtime condition breaks. An operation checks its texts first, changes the plan slot under the
 * slot's mutex, and lets go of the lock before the change is counted and put into the answer.
 * `current` is the index of the first open task, and advance, revise and finish all work from it.
 * A rejected operation returns before it has changed the slot or recorded anything.
 */
#include "wendro/supervisor/sidecar_plan.hpp"

#include "wendro/supervisor/prompt_escape.hpp"

#include <chrono>

#include <fmt/format.h>

#include "wendro/accounting/accounting.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/config/text.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/siphash.hpp"
#include "wendro/session/context.hpp"

namespace wendro::supervisor {

namespace {

using session::SidecarPlan;
using session::SidecarTask;

std::string trimmed(std::string_view text) { return std::string(config::trim_unicode_space(text)); }

bool is_live(const std::optional<SidecarPlan>& plan) { return plan && !plan->finished; }

void debug_line(std::string_view line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

}  // namespace

// Keeps done_when without the prefix that build_plan_task puts in front, so the recorded change
// carries the plain wording. Nothing is checked here; the callers run build_plan_tasks on the same
// directives and record only if that succeeds.
std::vector<record::PlanActionTask> copy_task_drafts(const std::vector<PlanTaskDirective>& directives) {
  std::vector<record::PlanActionTask> drafts;
  drafts.reserve(directives.size());
  for (const PlanTaskDirective& d : directives) drafts.push_back({trimmed(d.title), trimmed(d.done_when)});
  return drafts;
}

Result<SidecarTask> build_plan_task(const PlanTaskDirective& directive) {
  std::string title = trimmed(directive.title);
  const std::string done_when = trimmed(directive.done_when);
  // Checked after trimming, so a text of blanks counts as empty, and before the prefix is added,
  // which would hide an empty condition.
  if (title.empty() || done_when.empty()) return fail("Plan task title and done_when must be non-empty");
  SidecarTask task;
  task.title = std::move(title);
  task.done_when = std::string(session::kDoneWhenPrefix) + done_when;
  return task;
}

Result<std::vector<SidecarTask>> build_plan_tasks(const std::vector<PlanTaskDirective>& directives,
                                                  std::size_t minimum) {
  if (directives.size() < minimum) {
    return fail(fmt::format("A sidecar plan needs at least {} meaningful task(s)", minimum));
  }
  // The message spells out the value of kMaxPlanTasks, so the two have to change together.
  if (directives.size() > kMaxPlanTasks) return fail("A sidecar plan supports at most 6 meaningful tasks");
  std::vector<SidecarTask> tasks;
  for (const PlanTaskDirective& directive : directives) {
    auto task = build_plan_task(directive);
    // One bad directive rejects the whole list; the tasks built so far are dropped with the
    // vector.
    if (!task) return tl::unexpected(task.error());
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

void stamp_plan_touched(SidecarPlan& plan) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  plan.touched_at = seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

// Takes no lock itself: callers that pass the plan in a slot hold the slot's mutex. Completing the
// last of 3 tasks moves `current` from 2 to 3, and a further call fails. `finished` stays unset,
// so a plan with all tasks done is still live until it is finished.
Status complete_current_task(std::optional<SidecarPlan>& plan, const std::string& summary) {
  if (!plan) return fail("No active plan");
  if (plan->current >= plan->tasks.size()) return fail("No current task to complete");
  SidecarTask& task = plan->tasks[static_cast<std::size_t>(plan->current)];
  task.summary = summary;
  task.done = true;
  task.completed_at = std::chrono::system_clock::now();
  ++plan->current;
  stamp_plan_touched(*plan);
  return {};
}

bool has_live_plan() {
  auto slot = session::current_plan_slot();
  std::lock_guard guard(slot->mutex);
  return is_live(slot->plan);
}

Status start_sidecar_plan(std::string_view title, const std::vector<PlanTaskDirective>& directives) {
  auto tasks = build_plan_tasks(directives, 2);
  if (!tasks) return tl::unexpected(tasks.error());
  SidecarPlan plan;
  plan.title = std::string(title);
  plan.tasks = std::move(*tasks);
  plan.created_at = std::chrono::system_clock::now();
  stamp_plan_touched(plan);
  {
    auto slot = session::current_plan_slot();
    std::lock_guard guard(slot->mutex);
    slot->plan = std::move(plan);
  }
  record::PlanAction change{.kind = record::PlanAction::Kind::start, .title = std::string(title)};
  // Taken from the directives, because the built tasks have already been moved into the plan.
  change.tasks = copy_task_drafts(directives);
  record_plan_change(std::move(change));
  return {};
}

Status advance_sidecar_plan(std::string_view summary) {
  std::string text = trimmed(summary);
  if (text.empty()) return fail("Advance summary must be non-empty");
  {
    auto slot = session::current_plan_slot();
    std::lock_guard guard(slot->mutex);
    if (!is_live(slot->plan)) return fail("No active plan");
    // A plan whose tasks are all done but which was not finished is still live, so it gets a
    // message of its own.
    if (slot->plan->current >= slot->plan->tasks.size()) return fail("All plan tasks are already complete");
    if (auto done = complete_current_task(slot->plan, text); !done) return done;
  }
  record_plan_change({.kind = record::PlanAction::Kind::advance, .summary = std::move(text)});
  return {};
}

Status revise_sidecar_plan(std::string_view reason, const std::vector<PlanTaskDirective>& directives) {
  std::string why = trimmed(reason);
  if (why.empty()) return fail("Plan revision reason must be non-empty");
  auto drafts = copy_task_drafts(directives);
  // One task is enough here, since completed tasks stay in the plan. The upper limit counts the
  // new tasks alone: three kept and six new ones make a plan of nine.
  auto tasks = build_plan_tasks(directives, 1);
  if (!tasks) return tl::unexpected(tasks.error());
  {
    auto slot = session::current_plan_slot();
    std::lock_guard guard(slot->mutex);
    if (!slot->plan) return fail("No active plan");
    SidecarPlan& plan = *slot->plan;
    // The smaller of the two values means that resize can only cut, never add blank tasks. With 5
    // tasks, `current` 2 and 2 new tasks, the first 2 stay, 3 are dropped, and `current` points at
    // the first new one of 4.
    const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(plan.current, plan.tasks.size()));
    plan.tasks.resize(keep);
    plan.current = keep;
    for (SidecarTask& task : *tasks) plan.tasks.push_back(std::move(task));
    stamp_plan_touched(plan);
  }
  record::PlanAction change{.kind = record::PlanAction::Kind::revise, .reason = std::move(why)};
  change.tasks = std::move(drafts);
  record_plan_change(std::move(change));
  return {};
}

Status finish_sidecar_plan(std::string_view summary) {
  std::string text = trimmed(summary);
  if (text.empty()) return fail("Plan finish summary must be non-empty");
  {
    auto slot = session::current_plan_slot();
    std::lock_guard guard(slot->mutex);
    // Having no live plan counts as success, but nothing is recorded and the task start index
    // stays as it is.
    if (!is_live(slot->plan)) return {};
    while (slot->plan->current < slot->plan->tasks.size()) (void)complete_current_task(slot->plan, text);
    // By now each task that was still open has been completed with the finish summary as its own;
    // every completion raises `current`, which ends the loop.
    slot->plan->finished = true;
    stamp_plan_touched(*slot->plan);
    slot->plan.reset();
  }
  session::clear_current_task_start_index();
  debug_line("Cleared task start_index after successful compression");
  record_plan_change({.kind = record::PlanAction::Kind::finish, .summary = std::move(text)});
  return {};
}

void record_plan_change(record::PlanAction change) {
  using record::MechanicOutcome;
  MechanicOutcome outcome = MechanicOutcome::started;
  switch (change.kind) {
    case record::PlanAction::Kind::start: outcome = MechanicOutcome::started; break;
    case record::PlanAction::Kind::advance: outcome = MechanicOutcome::advanced; break;
    case record::PlanAction::Kind::revise: outcome = MechanicOutcome::revised; break;
    case record::PlanAction::Kind::finish: outcome = MechanicOutcome::finished; break;
  }
  // Counted on every call, whereas the change reaches an answer only when a collector context
  // exists.
  accounting::count_mechanic_outcome(accounting::Mechanic::plan, outcome, 1);
  if (auto collector = session::current_collector_context()) {
    collector->answer->add(session::AnswerParts{.plan_change = std::move(change)});
  }
}

std::optional<BrokenCondition> broken_condition_of(const SidecarTask& task, std::size_t position) {
  // A task without a condition has nothing to quote in a reminder, so it yields none.
  if (!task.valid_if) return std::nullopt;
  return BrokenCondition{task.title, position + 1, *task.valid_if};
}

// Equal sets must give equal markers, because the marker is how an earlier reminder is recognised.
// The hash covers number and condition in task order, such as `2:a|4:b`. Titles are left out, so a
// changed title alone does not cause a new reminder, while a further broken condition does.
std::string broken_conditions_marker(const std::vector<BrokenCondition>& broken) {
  std::string joined;
  for (const BrokenCondition& b : broken) {
    if (!joined.empty()) joined += '|';
    joined += fmt::format("{}:{}", b.number, b.valid_if);
  }
  siphash::Hasher13 hasher;
  hasher.write_text(joined);
  return fmt::format("<!-- sentrel:plan_condition_broken:{} -->", hasher.finish());
}

void steer_broken_plan_conditions(session::LiveSession& state, bool enabled, bool accepts_note) {
  if (!enabled || !accepts_note) return;
  std::vector<BrokenCondition> broken;
  {
    // Looks up the slot by the session's id instead of using the current one. The broken
    // conditions are copied out, so the rest can run without the lock.
    auto slot = session::session_plan_slot(state.id);
    std::lock_guard guard(slot->mutex);
    if (!is_live(slot->plan)) return;
    const SidecarPlan& plan = *slot->plan;
    for (std::size_t i = static_cast<std::size_t>(plan.current); i < plan.tasks.size(); ++i) {
      const SidecarTask& task = plan.tasks[i];
      // Only a `valid` that equals false counts as broken.
      if (task.done || task.valid != false) continue;
      if (auto condition = broken_condition_of(task, i)) broken.push_back(std::move(*condition));
    }
  }
  if (broken.empty()) return;
  const std::string marker = broken_conditions_marker(broken);
  // Returning here also skips the reassess signal and the notice, so a repeated set has no effect
  // at all.
  for (const record::Message& message : state.data.messages) {
    if (message.content.find(marker) != std::string::npos) return;
  }
  std::string reminder = "<pay-attention>\n" + marker +
                         "\nA runtime-checked plan assumption is no longer true. The external plan manager will "
                         "reassess the unfinished route before work continues. Broken condition(s):\n";
  for (const BrokenCondition& b : broken) {
    // Title and condition are escaped, while the marker above goes in as it is, since the search
    // needs its exact text.
    reminder += fmt::format("- task {} \"{}\": valid if {}\n", b.number, escape_prompt_text(b.title), escape_prompt_text(b.valid_if));
  }
  reminder += "</pay-attention>";
  session::push_answer_note(std::move(reminder));
  state.data.turn.pending_plan_signal = record::PlanSignal::reassess;
  session::push_supervisor_notice(fmt::format("{} broken plan condition(s) \u2014 plan revision steered", broken.size()));
  debug_line(fmt::format("Plan condition steer: {} broken condition(s)", broken.size()));
}

void finalize_plan_at_turn_end(const TurnEndFacts& facts) {
  const std::string summary = session::render_plan_summary().value_or(std::string());
  // A plan that changed during the turn is always owned. An unchanged one is owned only if the
  // turn was relevant to it and did more than answer: relevant with answer_only set leaves the
  // plan in place.
  const bool owned = !(facts.plan_at_turn_start == summary && (!facts.plan_relevant || facts.answer_only));
  if (summary.empty() || !owned) {
    debug_line("External plan retained: completed turn does not own it");
    return;
  }
  // A report of blanks says nothing: the plan still finishes.
  const bool reported = facts.final_report && !config::trim_unicode_space(*facts.final_report).empty();
  // finish_sidecar_plan rejects a blank summary, which is why the default text stands in for one.
  // A failure is only logged and does not reach the caller.
  if (auto finished = finish_sidecar_plan(reported ? *facts.final_report : kDefaultFinishSummary); !finished) {
    debug_line("External plan finalization failed: " + finished.error().to_string());
  }
}

}  // namespace wendro::supervisor
