// The status handler.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

HandlerResult handle_status(const HandlerContext&) { return hooks::HookAnswer{}; }

}  // namespace wendro::handlers
