#pragma once
// The evidence of a finished task rolled over when the user's next prompt
// opens a new one: the finished turn goes to the history, and the ledger and
// the gate state start afresh.
#include <optional>
#include <string_view>

#include "wendro/record/ledger.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::handlers {

// Moves the finished turn into the ledger's history (at most 3 items, their
// grounds at most 512,000 characters together) and empties the rest of the
// ledger; the sequence numbers go on.
void roll_over_turn_evidence(record::EvidenceLedger& evidence, std::string_view finished_request);

// The working folder at the start of the turn and of the task.
void set_turn_start_trees(record::EvidenceLedger& evidence, std::optional<record::StampMap> fingerprint);

// The completion gate's state of the turn, back to its start.
void reset_turn_gate_state(session::LiveSession& session);

}  // namespace wendro::handlers
