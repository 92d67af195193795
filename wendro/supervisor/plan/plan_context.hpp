#pragma once
// The one JSON object that tells the plan-manager model about the session:
// the request and its resolution, the agent's standing instructions and
// tools, the transcript since the current phase began and the runtime's own
// ledger of the turn's calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/chat/completion.hpp"
#include "wendro/record/message.hpp"
#include "wendro/record/steering.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::supervisor::plan {

inline constexpr std::uint64_t kTrajectoryTokens = 4096;

// The context object: fourteen keys, serialised in byte order of their
// names. `tools` are the agent's declared tools. Reads the current
// session's sidecar plan through the session scope; never fails.
nlohmann::json build_plan_manager_context(const session::LiveSession& session, record::PlanSignal signal,
                                          const std::vector<chat::SessionTool>& tools);

// One transcript entry: "[assistant]\n…" or "[tool name=…]\n…" with the
// trimmed content; none for other roles or an empty content.
std::optional<std::string> trajectory_line(const record::Message& message);

// The text within `budget` tokens: unchanged when it fits, else about two
// thirds of the room as its head, a marker, and the longest tail that fits.
std::string clip_middle_to_tokens(std::string_view text, std::uint64_t budget);

}  // namespace wendro::supervisor::plan
