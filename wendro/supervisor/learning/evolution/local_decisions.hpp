#pragma once
// The person's own decisions on generated behaviours that may not act on
// their own (team records and effectful ones): an approval or a veto, kept
// beside the registry in `local-decisions.json` under the record's id and the
// SHA-256 of its artifact and script. A change of either text voids it.
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::evolution {

enum class LocalDecision { approved, vetoed };

// `local-decisions.json` in the evolution folder.
Result<std::filesystem::path> local_decisions_path();

// Records the decision for the record's current texts, replacing an earlier
// one for its id. The caller holds the registry lock.
Status record_local_decision(const EvolutionRecord& record, LocalDecision decision);

// The decision that stands for the record's current texts; none when there
// is none, when the artifact or the script changed since, or when either
// cannot be read.
std::optional<LocalDecision> local_decision_of(const EvolutionRecord& record);

}  // namespace wendro::evolution
