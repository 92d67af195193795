#pragma once
// The steps of the tool-after handler that belong to parts of the supervisor
// not built yet: the tool authorizer, the model advisor and the advice log.
// Each does nothing, or answers the neutral value, as its comment says.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/handlers/tool_after.hpp"
#include "wendro/record/steering.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::handlers::after_seams {

// The tool authorizer's view of finished calls. Not built yet: each does
// nothing.
void sync_authorizer_session(session::LiveSession& session);
void authorizer_note_outcome(const std::string& session_id, const CallView& call, const ResultView& result,
                             const std::string& workdir);
void store_authorizer_session(session::LiveSession& session);

// The advisor's advice for an alarm.
struct Advice {
  std::string text;
  std::string evidence;
  std::string class_name;  // display name of the advice class
};

// The alarm's signature for the advisor and the advice log. Not built yet:
// the empty signature.
record::StuckSignature advise_signature(record::SteerSignal kind, const std::vector<CallView>& calls,
                                        const std::vector<ResultView>& results);
// Asks the model advisor. Not built yet: the advisor always skips.
std::optional<Advice> run_advisor(session::LiveSession& session, const config::LoadedConfig& config,
                                  record::SteerSignal kind, const record::StuckSignature& signature);
// The advisor's note as the agent reads it.
std::string format_advisory_note(const Advice& advice, const record::StuckSignature& signature);
// Drains the turn's open advice entries with `result`. The advice log is not
// built yet: the entries are dropped unlogged.
void log_advice_outcomes(session::LiveSession& session, std::string_view result);

}  // namespace wendro::handlers::after_seams
