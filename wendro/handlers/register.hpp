#pragma once
// The registration of a session's generated behaviours: which generated
// skills and guardrail units the agent's plugin installs, each applied or
// only observed, and the guardrail rules as one TOML document.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::handlers {

enum class ArtifactKind { skill, pipe, guard, hook, validator, guidance };
enum class ArtifactState { candidate, shadow, trial, active, rejected, retired };

// What the registration reads of a generated behaviour's record (the
// evolution registry keeps the whole record).
struct EvolutionRecord {
  std::string id;
  ArtifactKind kind = ArtifactKind::skill;
  ArtifactState state = ArtifactState::candidate;
  std::string artifact_path;  // the artifact file's name in its folder
};

// True when the behaviour is applied in the session, false when it is only
// observed: active records apply; a trial record applies when the SipHash-1-3
// of its id and the session id (each followed by a 0xFF byte) is even.
bool behaviour_applies_in_session(const EvolutionRecord& record, std::string_view session_id);

// `.evolution` in the data folder's `learning` folder, created when missing.
Result<std::filesystem::path> evolution_dir();
// The evolution folder, then the id, then "artifact". An id that is not one
// plain path component is refused.
Result<std::filesystem::path> evolution_record_directory(std::string_view id);
// The record's artifact folder joined with its artifact file name (which
// must be one plain path component too).
Result<std::filesystem::path> artifact_file_path(const EvolutionRecord& record);

// Registers the records in order: skills as folder entries, the units of
// guardrail files in `rules`. Replaces the session's guard messages. A
// record that cannot be registered is reported on standard error and left
// out. Units that run a script (pipes, hooks, validators) are observed only,
// whatever the record's arm: approving them to run is the user's decision.
hooks::SkillRegistration register_generated_behaviours(session::LiveSession& session,
                                                       const std::vector<EvolutionRecord>& records);

}  // namespace wendro::handlers
