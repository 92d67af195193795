#pragma once
// The plain-text list of the agent's recent tool calls, as the completion
// gate's ledger records them, for the texts that the gate, the advisor and
// the evidence history read.
#include <cstdint>
#include <string>

#include "wendro/record/ledger.hpp"

namespace wendro::session {

// One line per recorded call at or above `lowest_sequence`, oldest first:
// "#7 [mut] bash make test → ok (1.5k)", with " (via code #N; result
// returned to script)" for a call made by a script and " ×N" for a repeated
// one. From sequence 0 on, a line "(+N earlier actions dropped)" comes first
// when the ledger dropped entries. Every line ends with a line feed; nothing
// at all when no call is that recent.
std::string format_recent_tool_calls(const record::EvidenceLedger& ledger, std::uint64_t lowest_sequence);

}  // namespace wendro::session
