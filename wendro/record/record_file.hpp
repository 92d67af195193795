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

WENDRO_RECORD_CODEC(wendro::record::RecordFile);
