#pragma once
// The registration of a session's generated behaviours: which generated
// skills and guardrail units the agent's plugin installs, each applied or
// only observed, and the guardrail rules as one TOML document.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace wendro::handlers {

using evolution::ArtifactKind;
using evolution::ArtifactState;
using evolution::EvolutionRecord;
using evolution::artifact_file_path;
using evolution::evolution_dir;
using evolution::evolution_record_directory;

// True when the behaviour is applied in the session, false when it is only
// observed: active records apply; a trial record applies when the SipHash-1-3
// of its id and the session id (each followed by a 0xFF byte) is even; a
// record that waits for the user's local approval never applies.
bool behaviour_applies_in_session(const EvolutionRecord& record, std::string_view session_id);

// Registers the records in order: skills as folder entries, the units of
// guardrail files in `rules`. Replaces the session's guard messages. A
// record that cannot be registered is reported on standard error and left
// out. Units that run a script (pipes, hooks, validators) are observed only,
// whatever the record's arm: approving them to run is the user's decision.
hooks::SkillRegistration register_generated_behaviours(session::LiveSession& session,
                                                       const std::vector<EvolutionRecord>& records);

// The registration rebuilt after the user changed generated behaviours from
// the session: none while generated behaviours are off; else the records in
// scope for the session's project, role and team, registered again.
Result<std::optional<hooks::SkillRegistration>> refresh_behaviour_registration(session::LiveSession& session,
                                                                              bool enabled);

}  // namespace wendro::handlers
