#pragma once
// Process-wide per-session tables keyed by session id: working folders,
// roles, active skills, declared tools, plan slots and plan task start indexes (the
// configuration snapshots live in wendro/config/snapshots.hpp). Code that
// holds no reference to a session's state reaches them through the session id
// of its context. Each table has its own reader-writer lock, held for one map
// operation only; the one nesting allowed is the plan task start index lock
// before the configuration snapshots lock.
//
// Session teardown (clear_watched_resources) removes a session's entries from
// every table.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wendro/record/agent_status.hpp"

namespace wendro::session {

// ---------------------------------------------------------------------------
// Working folders

// A folder and the flag stored with it (set for a child agent's folder).
struct SessionFolder {
  std::filesystem::path path;
  bool flag = false;
  bool operator==(const SessionFolder&) const = default;
};

// Stores the folder as both the base and the current folder of the session.
void set_session_workdir(const std::string& session_id, const SessionFolder& folder);
// The session's current folder, or none.
std::optional<SessionFolder> lookup_session_workdir(const std::string& session_id);
// The current session's current (base) folder; outside a session or without
// an entry the process's current folder; the empty path when that cannot be
// read either.
std::filesystem::path resolve_workdir();
std::filesystem::path resolve_base_workdir();
void forget_session_workdir(const std::string& session_id);

// ---------------------------------------------------------------------------
// Roles

// The role the agent gave the session ("" for the main agent).
void set_session_role(const std::string& session_id, const std::string& role);
std::optional<std::string> session_role(const std::string& session_id);

// ---------------------------------------------------------------------------
// Active skills and declared tools

// Appends the name unless the session's list holds it already.
void add_session_active_skill(const std::string& session_id, const std::string& name);
std::vector<std::string> session_active_skills(const std::string& session_id);
void remove_session_active_skills(const std::string& session_id);

void set_session_tools(const std::string& session_id, std::vector<record::ToolInfo> tools);
// A copy of the session's declared tools; empty for an unknown session.
std::vector<record::ToolInfo> session_tools(const std::string& session_id);
// Whether the session's declared tools are not empty, without copying them.
bool session_has_tools(const std::string& session_id);

// ---------------------------------------------------------------------------
// Plan slots and task start indexes

inline constexpr std::string_view kDoneWhenPrefix = "Done when: ";

struct SidecarTask {
  std::string title;
  std::string done_when;  // stored with kDoneWhenPrefix in front
  std::optional<std::string> valid_if;
  std::optional<bool> valid;
  bool done = false;
  std::optional<std::string> summary;
  std::optional<std::chrono::system_clock::time_point> completed_at;
};

struct SidecarPlan {
  std::string title;
  std::vector<SidecarTask> tasks;
  std::uint64_t current = 0;
  std::chrono::system_clock::time_point created_at;
  bool finished = false;
  std::int64_t touched_at = 0;
};

// The shared holder of one session's plan.
struct PlanSlot {
  std::mutex mutex;
  std::optional<SidecarPlan> plan;
};

// The session's slot, created empty on first use. A slot handed out stays
// valid for its holders after teardown; the next call then makes a new one.
std::shared_ptr<PlanSlot> session_plan_slot(const std::string& session_id);
// The current session's slot; outside a session one process-wide slot.
std::shared_ptr<PlanSlot> current_plan_slot();

void set_plan_task_start_index(const std::string& session_id, std::uint64_t index);
std::optional<std::uint64_t> find_task_start_index(const std::string& session_id);
void clear_plan_task_start_index(const std::string& session_id);
// The same for the current session; outside a session one process-wide value
// stands in for a session's entry.
void set_current_task_start_index(std::uint64_t index);
std::optional<std::uint64_t> current_task_start_index();
void clear_current_task_start_index();

// The saved form of the session's live plan; none when the slot holds no
// plan or a finished one.
std::optional<record::PlanState> snapshot_session_plan(const std::string& session_id);

// Puts the saved plan into the session's slot (none empties it) together
// with its task start index. A saved `current` beyond the tasks is taken as
// "every task complete".
void restore_plan_state(const std::string& session_id, const std::optional<record::PlanState>& state);

// A stored done-when text without its "Done when: " prefix.
std::string_view without_done_when_prefix(std::string_view done_when);

// The current session's plan as plain text: "Plan: {title}" and one line per
// task with its status; none without a live plan.
std::optional<std::string> render_plan_summary();

// The current task's title and its condition without the prefix; none
// without a live plan or when every task is complete.
std::optional<std::pair<std::string, std::string>> render_current_task();

// The current session's live plan as text: "Live plan (d/n done):" and one
// line per task; none without a live plan with tasks.
std::optional<std::string> render_live_plan();

// ---------------------------------------------------------------------------
// Teardown

// Removes the session's entries from every per-session table, one table at a
// time: working folder, configuration snapshot, plan slot and task start
// index, active skills, declared tools and their open-world flags, guardrails. At the debug level it says
// so when the session had no entry at all.
void clear_watched_resources(const std::string& session_id);

}  // namespace wendro::session
