#pragma once
// Recording tool calls in the completion gate's evidence ledger: one entry
// per call (or per run of identical calls), its readback text, the paths a
// changing call names, the call intervals, and the helpers that read entries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/hooks/event.hpp"
#include "wendro/record/ledger.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::supervisor::gate {

// The call whose script made a recorded call: its sequence number and its
// output text.
struct ScriptParent {
  std::uint64_t sequence = 0;
  std::string_view output;
};

struct CheckpointResult {
  std::uint64_t sequence = 0;  // the number the call was given
  bool effectful = false;      // the call may change something
};

// Records one finished call of the tool.after event (`failed`: the call
// failed; for a script's call: failed or denied; `output`: its output text).
CheckpointResult record_gate_checkpoint(session::LiveSession& session, const hooks::ToolOutcome& outcome,
                                        std::optional<ScriptParent> script_parent, bool failed,
                                        std::string_view output);

// Whether the tool takes free-form commands, for `is_shell_tool`, under the
// current session.
void remember_tool_read_only(const std::string& tool_name, bool flag);

// Whether the entry's call carried a command (from its mark, else from its
// full argument text).
bool entry_has_command(const record::LedgerEntry& entry);

// The one-line arguments summary of an entry: member values cut to a shared
// budget of 120 characters.
std::string summarize_arguments(const nlohmann::json& arguments);
// The readback text of the arguments: the compact JSON text, its middle cut
// out beyond 6,000 characters.
record::ReadbackArguments readback_arguments(const nlohmann::json& arguments);
// The strings of members whose key names a path or a file, depth first.
std::vector<std::string> collect_argument_paths(const nlohmann::json& arguments);

// The entry changed files directly (not through a shell tool) at or after the
// ledger's gate checkpoint, without failing.
bool is_direct_edit_since_checkpoint(const record::EvidenceLedger& ledger, const record::LedgerEntry& entry);
// Some entry of the ledger is such a direct edit.
bool has_direct_edit_since_checkpoint(const record::EvidenceLedger& ledger);

}  // namespace wendro::supervisor::gate
