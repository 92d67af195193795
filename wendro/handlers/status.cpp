// The status handler: a few labelled values about wendro and the session.
#include <fmt/format.h>

#include "wendro/core/version.hpp"
#include "wendro/handlers/command_views.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/project_kind.hpp"

namespace wendro::handlers {

namespace {

// A personal project is shown without numbers, and a project of another kind is shown as a team.
// With 3 committers the text reads "team (3 committers in N days)", where N is
// kProjectKindWindowDays.
std::string project_kind_text(const record::ProjectKind& kind) {
  if (kind.kind == record::ProjectKind::Kind::Personal) return "personal";
  return fmt::format("team ({} committers in {} days)", kind.committers, kProjectKindWindowDays);
}

}  // namespace

HandlerResult handle_status(const HandlerContext& context) {
  const record::RecordFile& data = context.session.data;
  hooks::HookAnswer answer;
  answer.rows.push_back(new_status_field("Wendro version", std::string(kProgramVersion)));
  answer.rows.push_back(new_status_field(
      "Client", data.client ? fmt::format("{} {}", data.client->name, data.client->version) : "unknown"));
  // The count comes from a process-wide value and not from this session's record, so it can change
  // between two status calls although the session itself did nothing.
  answer.rows.push_back(new_status_field("Sessions in memory", std::to_string(session::live_session_count.load())));
  answer.rows.push_back(new_status_field("Project", project_kind_text(data.project_kind)));
  return answer;
}

}  // namespace wendro::handlers
