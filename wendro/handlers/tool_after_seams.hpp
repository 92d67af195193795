#pragma once
// The steps of the tool-after handler that belong to parts of the supervisor
// not built yet: the tool authorizer. Each does nothing, or answers the neutral
// value, as its comment says.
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

}  // namespace wendro::handlers::after_seams
