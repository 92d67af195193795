// The intake of an event's session facts into the live record.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

void apply_event_to_session(session::LiveSession&, const config::LoadedConfig&, const hooks::HookEvent&) {}

}  // namespace wendro::handlers
