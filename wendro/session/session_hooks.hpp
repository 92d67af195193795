#pragma once
// The one way a later subsystem plugs into the session layer: a set of calls
// the server fills in when it starts and holds for its run (in
// SessionServices). Each empty member does nothing, or answers the neutral
// value, until its subsystem provides it.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "wendro/core/result.hpp"
#include "wendro/record/accounting.hpp"

namespace wendro::hooks {
struct HookEvent;
struct HookAnswer;
}  // namespace wendro::hooks

namespace wendro::config {
struct LoadedConfig;
}

namespace wendro::session {

struct LiveSession;

struct SessionHooks {
  // The event handlers: one event of a session, whose lock the caller holds.
  std::function<Result<hooks::HookAnswer>(const hooks::HookEvent&, LiveSession&, const config::LoadedConfig&,
                                          std::stop_token)>
      dispatch_hook_event;
  // A child agent's tool.after: its calls recorded in the owning session.
  std::function<void(const hooks::HookEvent&, LiveSession&)> record_child_tool_outcomes;
  // The tool-before handler, run for a child agent's calls on the child's state.
  std::function<Result<hooks::HookAnswer>(const hooks::HookEvent&, LiveSession&, const config::LoadedConfig&,
                                          std::stop_token)>
      run_tool_before;
  // The tool authorizer around a child agent's check: the owner's entry
  // brought up to date and copied under the child's id; after the check the
  // child's entry saved into the child's state and removed.
  std::function<void(LiveSession& owner, const std::string& child_id, const config::LoadedConfig&)>
      enter_child_authorizer;
  std::function<void(LiveSession& child)> leave_child_authorizer;

  // The background job table.
  std::function<bool(const std::string& id)> has_no_background_work;
  std::function<void(const std::string& id)> wait_for_background_work;
  // Waits until no background job of any session runs.
  std::function<void()> wait_for_all_background_work;
  // Closes the server's task tracker and waits until no tracked task runs.
  std::function<void()> close_task_tracker;

  // Lesson extraction and compaction.
  std::function<bool(const LiveSession&, bool learning_enabled)> needs_lesson_extraction;
  std::function<void(LiveSession&)> run_compaction_job;
  // Credit, request-before, authorizer sync and accounting, in that order.
  std::function<void(LiveSession&)> run_closing_steps;
  // Brings the unread set up to date and saves the record.
  std::function<Status(LiveSession&)> finish_compaction_step;
  // Brings the unread set up to date; true when it changed.
  std::function<bool(LiveSession&)> update_unread_set;
  std::function<void(LiveSession&)> record_unread_on_compact;
  // Whether the session waits in the compaction unread set.
  std::function<bool(const std::string& id)> in_unread_set;
  std::function<bool(const std::string& id)> compact_retry_waiting;
  // Starts the lesson extractions that an earlier process left unfinished
  // on disk and no running process holds (each sweep pass asks).
  std::function<void()> resume_unfinished_extractions;

  // Books `count` answered decision questions for the asker in the
  // accounting of the current session.
  std::function<void(record::DecisionAsker asker, std::uint64_t count)> count_decision_answers;

  std::function<void(const std::string& id)> clear_watched_resources;

  // Sets up the generated behaviours of a session restored from its record
  // (clears its pending set-up).
  std::function<void(LiveSession&, const config::LoadedConfig&)> start_session_evolution;
};

}  // namespace wendro::session
