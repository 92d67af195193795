#pragma once
// RecordFile: the saved record of one agent session, the file
// <data>/sessions/<session id>.json, read and written whole.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/agent_status.hpp"
#include "wendro/record/message.hpp"
#include "wendro/record/resolution.hpp"
#include "wendro/record/session_info.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/record/turn_state.hpp"

namespace wendro::record {

struct RecordFile {
  SessionInfo info;
  std::vector<Message> messages;
  TurnState turn;
  std::optional<ProgramInfo> client;
  std::optional<std::string> agent_model;
  AllowedEffects allowed_effects;
  std::optional<std::string> parent_session_id;
  std::string workdir;
  std::string project;
  std::optional<std::string> git_remote;
  std::vector<ToolInfo> tools;
  std::vector<std::string> active_skills;
  std::optional<PlanState> plan;
  std::optional<Status> status;
  std::optional<std::string> plan_error;
  std::optional<bool> interactive;
  bool can_read_saved_output = false;
  std::optional<codec::JsonValue> inherited;
  std::vector<std::string> capabilities;
  std::vector<std::string> context_files;
  std::map<std::string, std::string> guard_messages;
  CallHistory guard_calls;
  std::vector<GuidanceBinding> guidance_bindings;
  SessionExposure rule_exposure;
  std::map<std::string, std::uint64_t> call_sequences;
  ProjectKind project_kind;
  std::optional<TeamSession> team;
  std::optional<std::string> carried_summary;
  std::optional<std::string> goal;
  std::optional<std::uint64_t> kept_prompt;
  std::vector<SubmittedPrompt> resolutions;
  std::optional<bool> open_user_request;
  std::vector<std::string> prior_answers;
  std::optional<PreviousResolution> previous_resolution;
  std::map<std::string, Block> sent_pins;
  SavedInject inject;
  std::uint64_t idle_extracted_messages = 0;
  std::vector<Usage> pending_usage;
  bool operator==(const RecordFile&) const = default;
};

// The record every absent member is taken from.
RecordFile default_record_file();

// Reads a whole record file: the record in its object or array form, then
// nothing but white space. The error is the reader's message with its line and column.
Result<RecordFile> read_record_file(std::string_view text);

// Appends the compact JSON text of the record to `out`. Fails only with "path
// contains invalid UTF-8 characters"; `out` then holds a part to discard.
wendro::Status serialize_record_file(const RecordFile& record, std::string& out);

// The loader's error for a record that cannot be parsed: "Failed to parse <path>: <reason>".
Error unreadable_record(const std::filesystem::path& path, std::string_view reason);

// The notice an event carries when its session's record could not be read:
// line breaks of the error become spaces, and an error of more than 300
// characters is cut to its first 299 characters and "…" (characters, not bytes).
std::string unreadable_record_notice(std::string_view error);

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Record<record::RecordFile> {
  using T = record::RecordFile;
  static constexpr std::string_view display = "RecordFile";
  static T default_instance() { return record::default_record_file(); }
  static constexpr auto fields = std::tuple{
      defaulted("info", &T::info),
      defaulted("messages", &T::messages),
      defaulted("turn", &T::turn),
      defaulted("client", &T::client),
      defaulted("agent_model", &T::agent_model),
      defaulted("allowed_effects", &T::allowed_effects),
      defaulted("parent_session_id", &T::parent_session_id),
      defaulted("workdir", &T::workdir),
      defaulted("project", &T::project),
      defaulted("git_remote", &T::git_remote),
      defaulted("tools", &T::tools),
      defaulted("active_skills", &T::active_skills),
      defaulted("plan", &T::plan),
      defaulted("status", &T::status),
      defaulted("plan_error", &T::plan_error),
      defaulted("interactive", &T::interactive),
      defaulted("can_read_saved_output", &T::can_read_saved_output),
      defaulted("inherited", &T::inherited),
      defaulted("capabilities", &T::capabilities),
      defaulted("context_files", &T::context_files),
      defaulted("guard_messages", &T::guard_messages),
      defaulted("guard_calls", &T::guard_calls),
      defaulted("guidance_bindings", &T::guidance_bindings),
      defaulted("rule_exposure", &T::rule_exposure),
      defaulted("call_sequences", &T::call_sequences),
      defaulted("project_kind", &T::project_kind),
      defaulted("team", &T::team),
      defaulted("carried_summary", &T::carried_summary),
      defaulted("goal", &T::goal),
      defaulted("kept_prompt", &T::kept_prompt),
      defaulted("resolutions", &T::resolutions),
      defaulted("open_user_request", &T::open_user_request).omit_when_none(),
      defaulted("prior_answers", &T::prior_answers),
      defaulted("previous_resolution", &T::previous_resolution),
      defaulted("sent_pins", &T::sent_pins),
      defaulted("inject", &T::inject),
      defaulted("idle_extracted_messages", &T::idle_extracted_messages),
      defaulted("pending_usage", &T::pending_usage),
  };
};

}  // namespace wendro::codec
