#pragma once
// The turn's evidence at a prompt that opens a new task: the finished task's
// calls and grounds go into the evidence history, and the gate's per-turn
// state starts afresh. The prompt-submit handler runs the three steps in the
// order declared here.
#include <optional>
#include <string_view>

#include "wendro/record/ledger.hpp"
#include "wendro/record/turn_state.hpp"

namespace wendro::handlers {

// Limits of the evidence history.
inline constexpr std::size_t kEvidenceHistoryItems = 3;
inline constexpr std::uint64_t kEvidenceHistoryGroundChars = 512000;
inline constexpr std::size_t kEvidenceHistoryRequestChars = 4000;

// Closes the finished task's evidence under `request` (the request it worked
// on): its calls and grounds become one history item (none for a task
// without calls), the history is trimmed to its limits, and the rest of the
// evidence is emptied. Sequence numbers go on growing; both checkpoints move
// to the next one.
void roll_over_turn_evidence(record::EvidenceLedger& evidence, std::string_view request);

// The working folder's fingerprint at the start of the task and the turn.
void set_turn_start_trees(record::EvidenceLedger& evidence, std::optional<record::StampMap> fingerprint);

// Clears the completion gate's per-turn state: its task, counters, flags,
// gaps and the detectors' record of changed paths.
void reset_turn_gate_state(record::TurnState& turn);

}  // namespace wendro::handlers
