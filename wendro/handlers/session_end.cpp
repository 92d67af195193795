// The session-end handler: the last turn's credit is collected and, unless
// the agent only switched away, the session's unread messages go to lesson
// extraction in the background.
#include "wendro/handlers/credit.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/original_request.hpp"
#include "wendro/session/handler_helpers.hpp"
#include "wendro/session/supervisor_notice.hpp"

namespace wendro::handlers {

// Stand-ins of the compaction bookkeeping and of lesson extraction, which
// come with their own work. (In a namespace of their own, so that another
// file's stand-in for the same step cannot collide with them in a unity
// build.)
namespace session_end_seams {

// Whether lesson extraction runs in this program. Until it does, no slice is
// cut at a session's end: moving the extraction cursor now would lose those
// messages' lessons for good.
bool lesson_extraction_available() { return false; }

// Drops the messages a compact.before kept for a compact.after that never came.
void drop_kept_compaction_messages(session::LiveSession&) {}

// Cuts the unread slice and starts its detached extraction; the new cursor.
std::uint64_t run_compaction_job(session::LiveSession& session, const config::LoadedConfig&) {
  return session.data.idle_extracted_messages;
}

}  // namespace session_end_seams

HandlerResult handle_session_end(const HandlerContext& context) {
  session::LiveSession& session = context.session;
  const auto* read = std::get_if<hooks::SessionEndParams>(&context.event.event.payload);
  drop_edge_check_job(session);
  run_credit_handler(session);
  session_end_seams::drop_kept_compaction_messages(session);
  // The user's own wording kept for the authorizer ends with the session.
  take_original_prompt(session.id);
  const bool switched = read && read->reason == "switch";
  if (!switched && session_end_seams::lesson_extraction_available() &&
      session::needs_lesson_extraction(installed_session_hooks(), session, context.config.learning.enabled)) {
    session_end_seams::run_compaction_job(session, context.config);
    if (!session.data.parent_session_id) session::emit_supervisor_notice("distilling lessons in background …");
    session.data.turn.learning_extracted = true;
  }
  return hooks::HookAnswer{};
}

}  // namespace wendro::handlers
