#include "wendro/handlers/tool_after_seams.hpp"


namespace wendro::handlers::after_seams {

void sync_authorizer_session(session::LiveSession&) {
  // not built yet
}

void authorizer_note_outcome(const std::string&, const CallView&, const ResultView&, const std::string&) {
  // not built yet
}

void store_authorizer_session(session::LiveSession&) {
  // not built yet
}

}  // namespace wendro::handlers::after_seams
