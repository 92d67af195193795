#pragma once
// Supervisor notices: the program's messages about its own background work.
#include <string_view>

namespace wendro::session {

// Hands a copy of the message to the running event's collector (nothing
// outside an event) and, when debug logging is on for the current session
// (or, outside a session, for the thread), writes it to standard error:
// "Supervisor: " before its first line, two spaces before every other line.
// A line feed at the very end adds no empty line. Never fails.
void emit_supervisor_notice(std::string_view message);

}  // namespace wendro::session
