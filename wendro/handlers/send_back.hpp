#pragma once
// Sending a turn back to the agent before the completion gate looks at it:
// the nudge for a turn that ended while the agent still reported work in
// progress, and the rule check of its final message. Each writes the
// answer's `continue` when it fires, and each is bounded by the turn's
// counters so that an agent is never sent back without end.
#include <string>
#include <string_view>

#include "wendro/config/config_file.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::handlers {

// The working values of one turn end.
struct TurnEndFlags {
  bool supervising = false;  // supervisor.enabled
  bool gating = false;       // supervising and gate.enabled
  bool handing_back = false; // a user turn, which hands the turn back to the user
  bool deferred = false;     // the completion check waits for work still running
};

// The `continue` text of the nudge.
inline constexpr std::string_view kUnfinishedHandbackNote =
    "<pay-attention>\n"
    "<!-- sentrel:pre_gate_unfinished_handback -->\n"
    "Advisory: your last response reported work in progress without a tool call, and this session has no pending "
    "asynchronous work to resume it. If work remains, take the next concrete action. If the request is already "
    "satisfied, report the result with its existing evidence; if proceeding requires user input, state what is "
    "needed. Do not invent extra work to answer this note; what the user explicitly asked for is still owed when it "
    "is absent.\n"
    "</pay-attention>";

// The nudge: with gating, a user turn of a session that is not interactive,
// nothing deferred, "continue" accepted at turn.end, the agent's last report
// "exploring" or "progressing", and at most one nudge so far. Returns whether
// it fired.
bool run_pre_gate_nudge(session::LiveSession& session, hooks::HookAnswer& answer, const TurnEndFlags& flags);

// The rule check of the final message: with the supervisor and learning on,
// a user turn, nothing deferred, the turn not stopped, "continue" accepted,
// the final message not sent back yet and at most one nudge so far. Returns
// whether it fired.
bool run_final_message_rule_check(session::LiveSession& session, const config::LoadedConfig& config,
                                  const hooks::TurnEndParams& params, hooks::HookAnswer& answer,
                                  const TurnEndFlags& flags);

}  // namespace wendro::handlers
