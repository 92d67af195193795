/*
 * Holds per-session state in process-wide tables keyed by session id, from folders and roles to
 * plans and task start indexes. Functions that take an id go straight to the table, while the
 * "current" ones ask for the running session and use a process-wide fallback when there is none. A
 * plan lives in a shared slot with its own mutex, and is converted to and from the saved record by
 * snapshot and restore. Locks are taken in one order: plan slot, then start index table, then
 * config snapshots. Clearing a session visits its tables one after another.
 */
#include "wendro/session/session_tables.hpp"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "wendro/config/snapshots.hpp"
#include "wendro/config/text.hpp"
#include "wendro/core/log.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/guardrails.hpp"
#include "wendro/session/keyed_table.hpp"
#include "wendro/session/tool_map.hpp"

namespace wendro::session {

namespace fs = std::filesystem;

namespace {

// Both halves are written together with the same folder by set_session_workdir, the one writer of
// this table.
struct FolderPair {
  SessionFolder base;
  SessionFolder current;
};

// Like the accessors below, this builds its table on first use, which C++ makes safe when several
// threads arrive at once and which avoids depending on the order of static initialisation.
KeyedTable<FolderPair>& folders() {
  static KeyedTable<FolderPair> table;
  return table;
}
KeyedTable<std::string>& roles() {
  static KeyedTable<std::string> table;
  return table;
}
KeyedTable<std::vector<std::string>>& active_skills() {
  static KeyedTable<std::vector<std::string>> table;
  return table;
}
KeyedTable<std::vector<record::ToolInfo>>& declared_tools() {
  static KeyedTable<std::vector<record::ToolInfo>> table;
  return table;
}
// The table holds shared pointers so that a caller can release the table's lock and go on using
// the slot under the slot's own mutex. A caller still holding a slot keeps it alive after the
// session's entry is erased.
KeyedTable<std::shared_ptr<PlanSlot>>& plan_slots() {
  static KeyedTable<std::shared_ptr<PlanSlot>> table;
  return table;
}
KeyedTable<std::uint64_t>& task_start_indexes() {
  static KeyedTable<std::uint64_t> table;
  return table;
}

// The task start index that stands in for a session's outside any session.
struct FallbackStartIndex {
  // Guards index, which every caller outside a session shares.
  std::mutex mutex;
  std::optional<std::uint64_t> index;
};
FallbackStartIndex& fallback_start_index() {
  static FallbackStartIndex fallback;
  return fallback;
}

fs::path process_folder() {
  std::error_code ec;
  // The error_code form does not throw when the working directory is gone or unreadable; the
  // result is then an empty path.
  fs::path here = fs::current_path(ec);
  return ec ? fs::path() : here;
}

fs::path resolve_folder(bool base) {
  if (auto id = current_session_id()) {
    // The lock is held while the path is copied out, since a writer could change or erase the
    // entry. The map may not have been created yet, hence the null test. A session without an
    // entry falls through to the process folder.
    std::shared_lock guard(folders().lock());
    if (auto& entries = folders().entries()) {
      if (auto it = entries->find(*id); it != entries->end()) {
        return base ? it->second.base.path : it->second.current.path;
      }
    }
  }
  return process_folder();
}

}  // namespace

void set_session_workdir(const std::string& session_id, const SessionFolder& folder) {
  FolderPair pair{folder, folder};
  folders().update(session_id, [&](FolderPair& entry) { entry = std::move(pair); });
}

std::optional<SessionFolder> lookup_session_workdir(const std::string& session_id) {
  auto pair = folders().find(session_id);
  if (!pair) return std::nullopt;
  // Moves out of the looked-up copy, not out of the table.
  return std::move(pair->current);
}

fs::path resolve_workdir() { return resolve_folder(false); }
fs::path resolve_base_workdir() { return resolve_folder(true); }

void forget_session_workdir(const std::string& session_id) { folders().erase(session_id); }

void add_session_active_skill(const std::string& session_id, const std::string& name) {
  active_skills().update(session_id, [&](std::vector<std::string>& names) {
    // The search and the append run inside one update, so two tasks adding the same name cannot
    // both append it. Names keep the order in which they were first added.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  });
}

std::vector<std::string> session_active_skills(const std::string& session_id) {
  return active_skills().find(session_id).value_or(std::vector<std::string>{});
}

void remove_session_active_skills(const std::string& session_id) { active_skills().erase(session_id); }

void set_session_role(const std::string& session_id, const std::string& role) {
  roles().update(session_id, [&](std::string& entry) { entry = role; });
}

std::optional<std::string> session_role(const std::string& session_id) { return roles().find(session_id); }

void set_session_tools(const std::string& session_id, std::vector<record::ToolInfo> tools) {
  declared_tools().update(session_id, [&](std::vector<record::ToolInfo>& entry) { entry = std::move(tools); });
}

std::vector<record::ToolInfo> session_tools(const std::string& session_id) {
  return declared_tools().find(session_id).value_or(std::vector<record::ToolInfo>{});
}

bool session_has_tools(const std::string& session_id) {
  auto& table = declared_tools();
  // Looks at the entry in place instead of copying the tool list as session_tools does. A session
  // that declared an empty list counts as having none.
  std::shared_lock guard(table.lock());
  if (!table.entries()) return false;
  const auto it = table.entries()->find(session_id);
  return it != table.entries()->end() && !it->second.empty();
}

std::shared_ptr<PlanSlot> session_plan_slot(const std::string& session_id) {
  // The usual case needs only this lookup. A missing slot is created below, so this function never
  // returns null and even a read leaves an entry behind.
  if (auto slot = plan_slots().find(session_id)) return *slot;
  // Looked up again under the write lock: a slot another task made meanwhile wins.
  std::shared_ptr<PlanSlot> out;
  plan_slots().update(session_id, [&](std::shared_ptr<PlanSlot>& slot) {
    // Null means that this call has just added the entry; replacing a slot that exists would split
    // its users between two plans.
    if (!slot) slot = std::make_shared<PlanSlot>();
    out = slot;
  });
  return out;
}

std::shared_ptr<PlanSlot> current_plan_slot() {
  if (auto id = current_session_id()) return session_plan_slot(*id);
  // One slot serves all callers outside a session, so they see each other's plan.
  static const std::shared_ptr<PlanSlot> fallback = std::make_shared<PlanSlot>();
  return fallback;
}

void set_plan_task_start_index(const std::string& session_id, std::uint64_t index) {
  auto& table = task_start_indexes();
  // The write lock is taken by hand because it must also cover the logging below. The map is
  // created on the first write.
  std::unique_lock guard(table.lock());
  if (!table.entries()) table.entries() = std::make_unique<std::unordered_map<std::string, std::uint64_t>>();
  (*table.entries())[session_id] = index;
  // Decided before the lock goes: the start index lock, then the snapshots lock.
  if (config::debug_log_enabled()) {
    log::write(log::Level::debug,
               fmt::format("Plan task start index set to: {} for session: {}", index, session_id));
  }
}

std::optional<std::uint64_t> find_task_start_index(const std::string& session_id) {
  return task_start_indexes().find(session_id);
}

void clear_plan_task_start_index(const std::string& session_id) { task_start_indexes().erase(session_id); }

void set_current_task_start_index(std::uint64_t index) {
  // The session's table and the fallback are separate: an index set outside a session is not seen
  // inside one, nor the other way round. The read and clear functions below choose in the same
  // way.
  if (auto id = current_session_id()) return set_plan_task_start_index(*id, index);
  auto& fallback = fallback_start_index();
  std::lock_guard guard(fallback.mutex);
  fallback.index = index;
}

std::optional<std::uint64_t> current_task_start_index() {
  if (auto id = current_session_id()) return find_task_start_index(*id);
  auto& fallback = fallback_start_index();
  std::lock_guard guard(fallback.mutex);
  return fallback.index;
}

void clear_current_task_start_index() {
  if (auto id = current_session_id()) return clear_plan_task_start_index(*id);
  auto& fallback = fallback_start_index();
  std::lock_guard guard(fallback.mutex);
  fallback.index.reset();
}

std::optional<record::PlanState> snapshot_session_plan(const std::string& session_id) {
  auto slot = session_plan_slot(session_id);
  // This mutex stays held while the start index is looked up further down, so code that holds the
  // start index lock must not wait for a plan slot.
  std::lock_guard guard(slot->mutex);
  // A finished plan is treated like no plan and is not saved.
  if (!slot->plan || slot->plan->finished) return std::nullopt;
  const SidecarPlan& plan = *slot->plan;
  record::PlanState state;
  state.title = plan.title;
  for (const auto& task : plan.tasks) {
    // The saved condition goes without its prefix, which restore_plan_state puts back.
    state.tasks.push_back(record::PlanTask{task.title, std::string(without_done_when_prefix(task.done_when)), task.done,
                                           task.valid_if, task.valid});
  }
  state.current = plan.current;
  // A negative time would turn into a huge unsigned number, so it is saved as 0.
  state.touched_at = plan.touched_at > 0 ? static_cast<std::uint64_t>(plan.touched_at) : 0;
  state.task_start_index = find_task_start_index(session_id);
  return state;
}

void restore_plan_state(const std::string& session_id, const std::optional<record::PlanState>& state) {
  auto slot = session_plan_slot(session_id);
  std::lock_guard guard(slot->mutex);
  // No saved state means no plan: the slot is emptied but stays in the table, so holders of it see
  // the change.
  if (!state) {
    slot->plan.reset();
    clear_plan_task_start_index(session_id);
    return;
  }
  SidecarPlan plan;
  plan.title = state->title;
  for (const record::PlanTask& saved : state->tasks) {
    SidecarTask task;
    task.title = saved.title;
    task.done_when = std::string(kDoneWhenPrefix) + saved.done_when;
    task.valid_if = saved.valid_if;
    task.valid = saved.valid;
    task.done = saved.done;
    plan.tasks.push_back(std::move(task));
  }
  // A saved position past the end would let a revision cut beyond the tasks.
  plan.current = std::min<std::uint64_t>(state->current, plan.tasks.size());
  // Limited to the largest signed value before the cast, so an oversized saved time cannot come
  // out negative.
  plan.touched_at = static_cast<std::int64_t>(std::min<std::uint64_t>(state->touched_at, std::numeric_limits<std::int64_t>::max()));
  // The restored plan counts as created now; its earlier creation time is not brought back.
  plan.created_at = std::chrono::system_clock::now();
  slot->plan = std::move(plan);
  if (state->task_start_index) {
    set_plan_task_start_index(session_id, *state->task_start_index);
  } else {
    // Without this, an index set before the restore would remain and be paired with the restored
    // plan.
    clear_plan_task_start_index(session_id);
  }
}

std::string_view without_done_when_prefix(std::string_view done_when) {
  // Removes one prefix at most, and a text without it passes through unchanged. The result views
  // the argument's characters, so callers copy it before the task can change.
  if (done_when.starts_with(kDoneWhenPrefix)) done_when.remove_prefix(kDoneWhenPrefix.size());
  return done_when;
}

std::optional<std::string> render_plan_summary() {
  auto slot = current_plan_slot();
  std::lock_guard guard(slot->mutex);
  if (!slot->plan || slot->plan->finished) return std::nullopt;
  const SidecarPlan& plan = *slot->plan;
  std::string text = fmt::format("Plan: {}\n", plan.title);
  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    // The status comes from the position and not from the task's done flag. With current at 1 and
    // three tasks, the list reads completed, current, pending.
    const char* status = i < plan.current ? "completed" : i == plan.current ? "current" : "pending";
    text += fmt::format("{}. [{}] {} \u2014 {}\n", i + 1, status, plan.tasks[i].title, plan.tasks[i].done_when);
  }
  return text;
}

std::optional<std::pair<std::string, std::string>> render_current_task() {
  auto slot = current_plan_slot();
  std::lock_guard guard(slot->mutex);
  // A position equal to the task count means that no task is left; the test also keeps the index
  // below in range.
  if (!slot->plan || slot->plan->finished || slot->plan->current >= slot->plan->tasks.size()) return std::nullopt;
  const SidecarTask& task = slot->plan->tasks[static_cast<std::size_t>(slot->plan->current)];
  return std::pair{task.title, std::string(without_done_when_prefix(task.done_when))};
}

std::optional<std::string> render_live_plan() {
  auto slot = current_plan_slot();
  std::lock_guard guard(slot->mutex);
  if (!slot->plan || slot->plan->finished || slot->plan->tasks.empty()) return std::nullopt;
  const SidecarPlan& plan = *slot->plan;
  const std::size_t total = plan.tasks.size();
  // Limited to the total so the heading cannot claim more done than there are tasks. With three
  // tasks and a position of 3, it shows 3/3 and no line gets the arrow.
  const std::size_t current = plan.current < total ? static_cast<std::size_t>(plan.current) : total;
  std::string text = fmt::format("Live plan ({}/{} done):\n", current, total);
  for (std::size_t i = 0; i < total; ++i) {
    const SidecarTask& task = plan.tasks[i];
    const bool is_current = i == current;
    const char* mark = i < current ? "\u2705" : is_current ? "\U0001F504" : "\u23F3";
    text += fmt::format("{} {}{}\n", mark, task.title, is_current ? " \u2190 current" : "");
    // The condition is shown for the current task alone, with its prefix as stored, and left out
    // when it is only white space.
    if (is_current && !config::trim_unicode_space(task.done_when).empty()) text += "   " + task.done_when + "\n";
  }
  for (std::size_t i = 0; i < total; ++i) {
    const SidecarTask& task = plan.tasks[i];
    // This goes by the done flag rather than the position, so a task already passed but not marked
    // done still shows its condition. Numbers start at 1 as in render_plan_summary.
    if (!task.done && task.valid_if) text += fmt::format("   \u2937 task {} valid if: {}\n", i + 1, *task.valid_if);
  }
  return text;
}

void clear_watched_resources(const std::string& session_id) {
  // One table at a time, in this order; the evolution, event state,
  // condenser and tool-call tables join here when they exist.
  bool found = folders().erase(session_id);
  // The |= operator does not short-circuit, so each erase runs even when something was found
  // before. Rewriting it with || would leave later tables uncleared.
  found |= roles().erase(session_id);
  // Presence is asked before the removal, because afterwards there would be nothing left to tell
  // whether an entry existed. The guardrails below follow the same order.
  found |= config::session_config(session_id).has_value();
  config::remove_session_config(session_id);
  found |= plan_slots().erase(session_id);
  found |= task_start_indexes().erase(session_id);
  found |= active_skills().erase(session_id);
  found |= declared_tools().erase(session_id);
  found |= forget_session_tool_facts(session_id);
  found |= lookup_session_guardrails(session_id) != nullptr;
  forget_session_guardrails(session_id);
  if (!found && config::debug_log_enabled()) {
    log::write(log::Level::debug, "No watched resources to clear for session " + session_id);
  }
}

}  // namespace wendro::session
