#include "wendro/supervisor/learning/evolution/report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/supervisor_notice.hpp"

namespace wendro::evolution {

void report_evolution_change(const EvolutionRecord& record, std::string_view event) {
  session::emit_supervisor_notice(fmt::format("evolution {}: {} ({}, {}/{})", event, record.name,
                                              kind_name(record.kind), record.scope.project.value_or("*"),
                                              record.scope.domain.value_or("*")));
  auto session_id = session::current_session_id();
  if (!session_id) return;
  auto snapshot = config::session_config(*session_id);
  if (!snapshot || snapshot->log_level == config::LogLevel::none) return;
  nlohmann::ordered_json line;
  line["type"] = "evolution";
  line["action"] = std::string(event);
  line["id"] = record.id;
  line["name"] = record.name;
  line["kind"] = std::string(kind_name(record.kind));
  line["state"] = std::string(state_name(record.state));
  nlohmann::ordered_json scope;
  scope["project"] = record.scope.project ? nlohmann::ordered_json(*record.scope.project) : nlohmann::ordered_json();
  scope["domain"] = record.scope.domain ? nlohmann::ordered_json(*record.scope.domain) : nlohmann::ordered_json();
  line["scope"] = std::move(scope);
  line["session_id"] = *session_id;
  log::styled(terminal::kCyan, "notification: " + line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace wendro::evolution
