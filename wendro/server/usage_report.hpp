#pragma once
// The usage report a plugin asks for with "report": the session's model usage
// so far per supervisor mechanic and in total, sent when it changed.
#include "wendro/hooks/answer.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::server {

// The report of the session's accounting as it stands.
hooks::AnswerReport build_usage_report(const session::LiveSession& state);

// Puts the report into the answer when it differs from the last one sent
// (the first only when some mechanic has usage) and keeps it as the last.
void attach_usage_report(session::LiveSession& state, hooks::HookAnswer& answer);

}  // namespace wendro::server
