#pragma once
// The ledger's output stores: the tails of the last three commands and the
// full outputs ("grounds") by sequence number, and the withdrawal of a
// passed gate when a later command fails.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "wendro/hooks/event.hpp"
#include "wendro/record/ledger.hpp"
#include "wendro/record/turn_state.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::supervisor::gate {

inline constexpr std::uint64_t kGroundChars = 512'000;
inline constexpr std::uint64_t kCommandTailChars = 2'000;

// Appends the command and the tail of its output to `recent_commands`.
void record_call_output(record::EvidenceLedger& ledger, std::optional<std::uint64_t> sequence,
                        std::string_view command, std::string_view output);
// Keeps an output under its sequence number in `grounds`.
void record_ground_output(record::EvidenceLedger& ledger, std::uint64_t sequence, std::string_view output);
// Clears `passed_tree` when the call failed or its output reports a failure.
void clear_passed_tree_on_failure(record::TurnState& turn, bool failed, std::string_view output);
// Feeds the outputs of background work reported at turn end into the ledger.
void record_turn_outcomes_for_gate(session::LiveSession& session,
                                   const std::vector<hooks::BackgroundOutput>& background_outputs);

}  // namespace wendro::supervisor::gate
