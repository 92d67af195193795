// The request-before handler.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

HandlerResult handle_request_before(const HandlerContext&) { return hooks::HookAnswer{}; }

}  // namespace wendro::handlers
