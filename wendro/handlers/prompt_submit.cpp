// The prompt-submit handler.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

HandlerResult handle_prompt_submit(const HandlerContext&) { return hooks::HookAnswer{}; }

}  // namespace wendro::handlers
