#include "wendro/supervisor/gate/ledger.hpp"

#include <nlohmann/json.hpp>

namespace wendro::supervisor::gate {

CheckpointResult record_gate_checkpoint(session::LiveSession& session, const hooks::ToolOutcome&,
                                        std::optional<ScriptParent>, bool, std::string_view) {
  return {session.data.turn.evidence.next_sequence, false};
}
void remember_tool_read_only(const std::string&, bool) {}
bool entry_has_command(const record::LedgerEntry&) { return false; }
std::string summarize_arguments(const nlohmann::json&) { return {}; }
record::ReadbackArguments readback_arguments(const nlohmann::json&) { return {}; }
std::vector<std::string> collect_argument_paths(const nlohmann::json&) { return {}; }
bool is_direct_edit_since_checkpoint(const record::EvidenceLedger&, const record::LedgerEntry&) { return false; }
bool has_direct_edit_since_checkpoint(const record::EvidenceLedger&) { return false; }

}  // namespace wendro::supervisor::gate
