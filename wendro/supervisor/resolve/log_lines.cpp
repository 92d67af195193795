/*
 * Writes the resolution's log lines, each behind its own config switch that is read on every call,
 * and replaces control characters only when the line is really written.
 */
#include "wendro/supervisor/resolve/log_lines.hpp"

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::supervisor::resolve {

void resolve_info(std::string_view line) {
  if (config::info_logging_enabled()) log::styled(terminal::kCyan, utf8::replace_controls(line));
}

void resolve_debug(std::string_view line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, utf8::replace_controls(line));
}

}  // namespace wendro::supervisor::resolve
