/*
 * Gives each notice to the collector whether or not debug logging is on, then splits it at line
 * feeds for the debug log.
 */
#include "wendro/session/supervisor_notice.hpp"

#include <string>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/session/context.hpp"

namespace wendro::session {

void emit_supervisor_notice(std::string_view message) {
  push_supervisor_notice(std::string(message));
  if (!config::debug_log_enabled()) return;
  std::string_view rest = message;
  bool first = true;
  // For "a", a line feed, "b" and a final line feed, the rest is empty after "b", which ends the
  // loop.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    log::write(log::Level::debug, std::string(first ? "Supervisor: " : "  ") + std::string(line));
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace wendro::session
