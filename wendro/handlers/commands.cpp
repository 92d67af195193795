// The in-session commands.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

HandlerResult handle_command(const HandlerContext&) { return hooks::HookAnswer{}; }

}  // namespace wendro::handlers
