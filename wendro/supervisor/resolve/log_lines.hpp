#pragma once
// The log lines of the turn resolution: informational lines in cyan while
// the session's level is info or debug, debug lines in bright blue only at
// debug. Control characters in a line (model text, error texts) are replaced
// before it reaches the terminal.
#include <string_view>

namespace wendro::supervisor::resolve {

void resolve_info(std::string_view line);
void resolve_debug(std::string_view line);

}  // namespace wendro::supervisor::resolve
