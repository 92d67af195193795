#pragma once
// The task the completion gate checks a turn against: the turn's resolved
// task, or, for a turn that was never resolved, one made of the last user
// request as it stands.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/record/message.hpp"
#include "wendro/record/resolution.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::supervisor {

// The task of an unresolved turn: the whole request is the task (original
// and resolved), `plan_text` its plan at the turn's start; no conditions,
// sources or targets; `classification_failed`.
record::ResolvedTask gate_task_from_request(std::string_view request, std::string_view plan_text);

// A copy of the turn's `gate_task` when it is set; otherwise the task of the
// last user request of the conversation (the empty text when there is none).
record::ResolvedTask current_gate_task(const session::LiveSession& session, std::string_view plan_text);

}  // namespace wendro::supervisor
