#pragma once
// The program's own copy of a submitted prompt in the transcript (the kept
// prompt) and whether a new prompt joins the user request still open.
#include <string_view>

#include "wendro/session/live_table.hpp"

namespace wendro::handlers {

// Ends the life of the kept prompt, if there is one: its copy leaves the
// transcript, the authorizer forgets the user turn taken from it, and what
// its resolution changed is put back (or, when it was never applied, the
// newest queued prompt is dropped).
void retract_kept_prompt(session::LiveSession& session);

// True when the user's previous request lies outside the open turn, so the
// new prompt starts a turn of its own; false when it joins the open one.
bool previous_request_outside_open_turn(const session::LiveSession& session, std::string_view prompt);

}  // namespace wendro::handlers
