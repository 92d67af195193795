#pragma once
// The session side of generated behaviours: what applies at session start
// (skills, guardrail units, guidance bindings), the exposures of each arm,
// the rule matches the plugin reports, learned guidance at the next prompt
// and the stripping of the runtime's own blocks from a user's message.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/record/message.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::evolution {

enum class Arm : std::uint8_t { treatment, control };

// Books one exposure of the session to a record in one arm.
void record_session_artifact_event(const std::string& session_id, const std::string& artifact_id, Arm arm);

struct SessionSkill {
  std::string name;
  std::string id;
  std::filesystem::path folder;
  bool shadow = false;
};

// What start_session_evolution needs of a session.
struct SessionFacts {
  std::string id;
  std::string role;
  std::string project;
  std::optional<record::TeamSession> team;
  bool evolution_enabled = false;  // a snapshot with learning.evolution.enabled
};

// The records a session of that project, role and team applies: those in
// scope, less the team behaviours whose artifacts fail admission.
Result<std::vector<EvolutionRecord>> session_records_in_scope(std::string_view project, std::string_view role,
                                                              const std::optional<record::TeamSession>& team);

// Session start: records the team binding, then (when evolution is on)
// loads the records in scope, fills the session's skills and hands the
// generated guardrail units to the session's guardrails. Returns the
// records in scope; problems are printed and never stop the event.
std::vector<EvolutionRecord> start_session_evolution(const SessionFacts& session);
// The same for a live session (its project, role, team and configuration).
std::vector<EvolutionRecord> start_session_evolution(session::LiveSession& session,
                                                     const config::LoadedConfig& config);

// Removes the session from the skills and guidance tables.
void clear_session_evolution(const std::string& session_id);
// Session end: also removes the session's team entry.
void forget_session_evolution(const std::string& session_id);

// The skills of the running event's session (empty outside an event).
std::vector<SessionSkill> session_generated_skills();
std::vector<SessionSkill> session_generated_skills(const std::string& session_id);
// The team binding recorded at the session's start, if any.
std::optional<record::TeamSession> session_team(const std::string& session_id);

// Books the rule matches the plugin reported with an event.
void record_generated_rule_matches(const std::string& session_id, const std::vector<hooks::RuleMatch>& matches);

// One guidance record bound to the session, for the guidance's record.
std::optional<record::GuidanceBinding> guidance_binding_of(const EvolutionRecord& record,
                                                           const std::string& session_id);
// Session start: the bindings of the guidance records in the list.
std::vector<record::GuidanceBinding> guidance_bindings_of(const std::vector<EvolutionRecord>& records,
                                                          const std::string& session_id);
// Puts the list into the session guidance table (replacing an older one).
void store_session_guidance(const std::string& session_id, std::vector<record::GuidanceBinding> bindings);
// Takes the session's stored list and renders the bound texts in force as
// one `<learned-guidance>` block; shadowed ones are booked as shadow
// matches. None when nothing is shown. With `shown`, also gives the id and
// origin of every record whose text went into the block.
struct ShownGuidance {
  std::string id;
  std::optional<std::string> origin;
};
std::optional<std::string> render_learned_guidance(const std::string& session_id,
                                                   const std::vector<record::Message>& messages,
                                                   std::vector<ShownGuidance>* shown = nullptr);

// A user's own words without the runtime's blocks; none when the message is
// one of the runtime's blocks or holds fewer than 8 non-blank characters.
std::optional<std::string> strip_runtime_blocks(std::string_view text);

}  // namespace wendro::evolution
