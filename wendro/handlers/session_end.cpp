// The session-end handler: the last turn's credit is collected and, unless
// the agent only switched away, the session's unread messages go to lesson
// extraction in the background.
#include "wendro/handlers/compaction_slices.hpp"
#include "wendro/handlers/credit.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/original_request.hpp"
#include "wendro/session/handler_helpers.hpp"
#include "wendro/session/supervisor_notice.hpp"

namespace wendro::handlers {

HandlerResult handle_session_end(const HandlerContext& context) {
  session::LiveSession& session = context.session;
  const auto* read = std::get_if<hooks::SessionEndParams>(&context.event.event.payload);
  drop_edge_check_job(session);
  run_credit_handler(session);
  // Messages a compact.before kept for a compact.after that never came.
  session.compaction_kept.reset();
  // The user's own wording kept for the authorizer ends with the session.
  take_original_prompt(session.id);
  const bool switched = read && read->reason == "switch";
  if (!switched && lesson_extraction_available() &&
      session::needs_lesson_extraction(installed_session_hooks(), session, context.config.learning.enabled)) {
    run_compaction_job(session, context.config);
    if (!session.data.parent_session_id) session::emit_supervisor_notice("distilling lessons in background …");
    session.data.turn.learning_extracted = true;
  }
  return hooks::HookAnswer{};
}

}  // namespace wendro::handlers
