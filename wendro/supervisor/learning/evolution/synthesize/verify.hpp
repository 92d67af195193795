#pragma once
// Verification of one proposal (citations, kind, replay cases, scope,
// effect, references, identity, native rendering and screens, then an
// independent verifier request) and the storing of its outcome.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/context.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/proposal.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/render.hpp"

namespace wendro::evolution {

inline constexpr std::size_t kForeignPromptMinimum = 20;
inline constexpr double kForeignMatchRateLimit = 0.5;
inline constexpr std::size_t kReplayInputLimit = 2000;

struct SynthesisVerdict {
  bool supported = false;
  std::optional<std::string> user_procedure_memory_id;
  std::vector<std::string> issues;
};

struct StoredOutcome {
  std::string id;
  ArtifactState state = ArtifactState::shadow;
};

std::string verifier_prompt();
std::string_view procedure_sentence();
nlohmann::json verifier_schema(bool fewer_sessions);
Result<SynthesisVerdict> read_synthesis_verdict(const nlohmann::json& value);

// An error, nothing (skipped or refused by a rule), or the stored record.
Result<std::optional<StoredOutcome>> verify_proposal(const EvolutionProposal& proposal, std::string_view origin,
                                                     const SynthesisContext& context);

// Stores the new record and its files under the registry lock.
Status insert_evolution_record(const EvolutionRecord& record, const RenderedArtifact& artifact);
// Puts one superseded local trial or active record back into shadow; any
// failure is dropped.
void mark_superseded_record(std::string_view id, std::string_view replaced_by);

}  // namespace wendro::evolution
