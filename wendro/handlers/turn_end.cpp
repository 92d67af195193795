// The turn-end job.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

hooks::HookAnswer run_turn_end_job(const hooks::TurnEndParams&, session::LiveSession&, const config::LoadedConfig&,
                                   std::stop_token) {
  return hooks::HookAnswer{};
}

}  // namespace wendro::handlers
