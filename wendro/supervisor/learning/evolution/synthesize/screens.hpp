#pragma once
// Small pure checks and lookups of a proposal before it is rendered: content
// screens, the admitted scope, the effect class, superseded ids, capability
// references, file names and the new behaviour's identity.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/record/message.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/proposal.hpp"

namespace wendro::evolution {

// Refuses a body that cites a session evidence handle or embeds the home
// folder (only a home folder that is neither empty nor "/").
Status check_skill_body(std::string_view body);
Status check_skill_body(std::string_view body, std::string_view home);
// A private-key begin marker or an assignment of a well-known API secret, in
// any letter case.
bool contains_generated_secret_marker(std::string_view text);

// Nothing, or "invalid generated artifact file name '{}'".
Status check_artifact_file_name(std::string_view name);
// Whether a script name is one plain file name.
bool is_plain_script_name(std::string_view name);

std::string artifact_slug(std::string_view text);
std::string new_artifact_id(std::string_view proposal_name);
// "evolved-<slug>-<last six of the id>".
std::string generated_artifact_name(std::string_view proposal_name, std::string_view id);

ArtifactScope store_admitted_scope(const std::vector<memory::Lesson>& cited);
bool scope_quote_stated_by_user(const EvolutionProposal& proposal, const std::vector<record::Message>& transcript);
ArtifactScope session_admitted_scope(const EvolutionProposal& proposal, const std::vector<memory::Lesson>& cited,
                                     bool quote_stated, std::string_view project, std::string_view role);

Result<ArtifactEffect> resolve_effect_class(ArtifactKind kind, std::string_view effect);
std::optional<ArtifactKind> parse_artifact_kind(std::string_view text);

std::optional<std::string> existing_superseded_id(std::string_view id, const std::vector<EvolutionRecord>& records,
                                                  ArtifactKind kind, const ArtifactScope& scope);
std::vector<std::string> resolve_superseded_ids(const std::vector<std::string>& ids,
                                                const std::vector<EvolutionRecord>& records, ArtifactKind kind,
                                                const ArtifactScope& scope);
Status check_capability_references(const EvolutionProposal& proposal, ArtifactKind kind,
                                   const std::vector<std::string>& capabilities,
                                   const std::vector<std::string>& mcp_servers);

// The non-empty texts, sorted, each once.
std::set<std::string> nonempty_id_set(const std::vector<std::string>& ids);

}  // namespace wendro::evolution
