#pragma once
// One batch of lessons turned into generated behaviours: the invariant and
// domain proposal passes, an optional compose request, and verification of
// every proposal obtained.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/context.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/proposal.hpp"

namespace wendro::evolution {

// The compose request's system text.
std::string compose_system_text();

// A proposal, none ("decision" none), or an error.
Result<std::optional<EvolutionProposal>> request_evolution_proposal(std::string_view system,
                                                                    const nlohmann::json& additions,
                                                                    const SynthesisContext& context);
Result<std::optional<EvolutionProposal>> run_proposal_pass(const SynthesisContext& context,
                                                           std::string_view dimension,
                                                           const std::optional<EvolutionProposal>& other);

// The ids of the records stored, in order; or the model's refusal, or every
// failure joined by "; " when nothing was stored.
Result<std::vector<std::string>> run_synthesis_passes(SynthesisContext context);

}  // namespace wendro::evolution
