// The user's original request and its resolution.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

void take_in_original_request(session::LiveSession&) {}

void start_turn_resolution(session::LiveSession&, const config::LoadedConfig&) {}

void run_request_before(session::LiveSession&, std::stop_token, RequestStepMode) {}

}  // namespace wendro::handlers
