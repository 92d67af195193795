#pragma once
// The evolution registry: every generated behaviour as one record in
// `<data>/learning/.evolution/registry.json`, a copy of each in its own
// folder, the migration of older layouts, the registry lock and the queries
// the runtime shares.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/load.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/message.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::evolution {

inline constexpr std::uint32_t kRegistrySchema = 3;

struct Registry {
  std::uint32_t schema_version = kRegistrySchema;
  std::vector<EvolutionRecord> records;
  bool operator==(const Registry&) const = default;
};

// `<data>/learning/.evolution`, created with its parents on every call.
Result<std::filesystem::path> evolution_dir();
Result<std::filesystem::path> evolution_registry_path();
// The evolution folder, then the id, then "artifact". An id that is not one
// plain path component is refused.
Result<std::filesystem::path> evolution_record_directory(std::string_view id);
// The record's artifact folder joined with its `artifact_path`, which must
// be one plain path component too.
Result<std::filesystem::path> artifact_file_path(const EvolutionRecord& record);
// Not empty, not "." or "..", and no '/', '\', ':' or NUL.
bool is_plain_path_component(std::string_view value);

// Reads, parses and migrates one registry file; a missing file is the empty
// registry. Never writes.
Result<Registry> read_evolution_registry_file(const std::filesystem::path& path);
Result<Registry> load_evolution_registry();
// Parses registry text and migrates it (the path names the file in errors).
Result<Registry> parse_evolution_registry(std::string_view text, const std::filesystem::path& path);
// The pretty text of `registry.json` (no final line feed).
std::string registry_json_text(const Registry& registry);
// Writes every record's `record.json` copy.
Status write_evolution_record_copies(const Registry& registry);
// Writes `registry.json`, then every record's `record.json`.
Status save_evolution_registry(const std::filesystem::path& path, const Registry& registry);

// Makes the registry's folder, then takes the registry lock beside
// `registry_path`, waiting without limit. Errors: "could not create <folder>",
// then those of `config::lock_configuration`, whose refused lock names the
// registry (or, with `names`, the lock file).
Result<files::LockFile> lock_evolution_registry(
    const std::filesystem::path& registry_path,
    config::LockFailureNames names = config::LockFailureNames::guarded_file);

// One locked read-modify-write of the record with that id: `change` edits it
// (and may look at the whole registry); `updated` is then set to now and the
// registry saved. `change` may answer false to leave the record as it is and
// save nothing. Errors: lock (a refused one named as `names` says), read,
// "evolution record '{}' not found", save.
Result<std::optional<EvolutionRecord>> update_evolution_record(
    std::string_view id, const std::function<bool(EvolutionRecord&, const Registry&)>& change,
    config::LockFailureNames names = config::LockFailureNames::guarded_file);

// The records that apply to a session: state shadow, trial or active; a
// local record whose scope fits the project and the plain role; a team
// record (with `origin`) only for a session bound to that team, matched
// against the team project's folder-safe form.
Result<std::vector<EvolutionRecord>> evolution_records_in_scope(std::string_view project, std::string_view role,
                                                                const std::optional<record::TeamSession>& team);

// The record with that id (first in registry order), none, or the load error.
Result<std::optional<EvolutionRecord>> find_evolution_record(std::string_view id);

// The role text before its first ':'.
std::string plain_role_name(std::string_view role);
// A team name or project in folder-safe form.
std::string team_folder_name(std::string_view text);
// The text without a trailing '#' and digits.
std::string strip_numeric_hash_suffix(std::string_view name);

// Whether the record may act at all before a local decision: team records
// and effectful ones (pipe, guard, hook, validator, any script) wait for the
// user's local approval (`/learning evolution approve`), which a change of
// the artifact or the script voids.
bool needs_local_approval(const EvolutionRecord& record);
bool locally_approved(const EvolutionRecord& record);

// Whether the generated behaviour is in force for the session: an active
// record, or a trial record whose SipHash-1-3 arm (id, 0xFF, session, 0xFF)
// is even; and, for records that need it, a local approval.
bool message_matches_key(const EvolutionRecord& record, std::string_view session_id);
// The arm rule alone.
bool trial_arm_in_force(std::string_view record_id, std::string_view session_id);

// True when the built-in behaviour goes on and the generated one only
// observes: forced, no record, unreadable registry, a state other than trial
// or active, or a record still waiting for local approval.
bool native_behaviour_applies(std::string_view id, bool forced);
// Books a shadow match on a record in shadow or trial state and then the
// control exposure of the current session. Never fails towards the caller.
void record_shadow_match(std::string_view id);

// The process-wide counts of evolution events ("shadow_match"): one is added
// for every shadow match booked on a record under test, saved or not.
void count_evolution_event(std::string_view event);
std::uint64_t evolution_event_count(std::string_view event);

// The ids, in registry order, of the records whose live tag stands in a user
// message: `<skill name="{name}"` for a skill, `<guidance id="{id}">` for
// guidance; other kinds have none.
std::vector<std::string> skills_named_in_user_messages(const Registry& registry,
                                                       const std::vector<record::Message>& messages);

}  // namespace wendro::evolution
