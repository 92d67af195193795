#pragma once
// The guardrail units that apply to each session, in one process-wide table
// keyed by session id. A stored set is never changed in place: an addition
// puts a new set in the place of the old one, so a reader that holds a set
// keeps a consistent one.
//
// Script paths. A relative `command` or `script` of a pipe, hook or validator
// resolves inside the folder of the guardrail file that declared the unit and
// nowhere else: never against the agent's working folder, which the agent
// controls. A path that leads out of that folder (through ".." or a symbolic
// link) is refused, and so is a relative path of a unit that names no folder;
// a refused unit is left out of the set and reported. An absolute path is
// used as written.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/guardrail_rules.hpp"
#include "wendro/core/result.hpp"

namespace wendro::session {

// Pipes, guards, hooks and validators, in that order.
using SessionGuardrails = config::GuardrailSet;

// A new shared set with four empty lists.
std::shared_ptr<const SessionGuardrails> new_session_guardrails();

// The session's current set, or null; no lock is held after the call.
std::shared_ptr<const SessionGuardrails> lookup_session_guardrails(const std::string& session_id);

// Adds the units to the session's set, after resolving the script location
// of every pipe, hook and validator that has none yet. Units with a resolved
// location keep it. Refused units are left out, each reported on standard
// error; the refusals are also returned, in unit order.
std::vector<Error> load_session_guardrails(const std::string& session_id, SessionGuardrails units);

// Removes the session's entry; holders of its set keep using it.
void forget_session_guardrails(const std::string& session_id);

// The location of a unit's program file: `file` as written, resolved inside
// `declared_in` when relative. Refused when it leads out of that folder or
// when a relative file has no folder to resolve in.
Result<config::ScriptLocation> resolve_script_location(std::string_view file,
                                                       const std::optional<std::filesystem::path>& declared_in);

}  // namespace wendro::session
