// The session-start handler.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

HandlerResult handle_session_start(const HandlerContext&) { return hooks::HookAnswer{}; }

}  // namespace wendro::handlers
