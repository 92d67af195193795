#pragma once
// What the supervisor knows of the agent's tools: which are shell tools,
// which are declared read-only, which arguments carry a shell command; and
// from that whether one call may change something and which command it runs.
// Every fact is kept per session and tool name, so one agent's declarations
// never change how another session's calls are classified; the lookups
// without a session id ask for the current session (outside a session, the
// facts registered under the empty id). One reader-writer lock guards the
// table; a lookup holds it for that lookup only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/record/agent_status.hpp"

namespace wendro::session {

// Records the facts of the tools an event of the session declares: the
// read-only and open-world flags (a tool without one loses its entry),
// whether it is a shell tool (its schema has a free-text `command` property)
// and its command argument keys (the properties whose media type is
// "application/x-sh", or whose items have it, by name). An empty list
// changes nothing.
void register_tool_facts(const std::string& session_id, const std::vector<record::ToolInfo>& tools);
// Records whether a tool seen in a reported outcome of the session is a shell tool.
void note_shell_tool(const std::string& session_id, const std::string& name, bool shell);

bool is_shell_tool(const std::string& name);
// The read-only flag the current session declared for the tool, or none.
std::optional<bool> tool_read_only(const std::string& name);
// The open-world flag the session declared for the tool, or none.
std::optional<bool> tool_open_world(const std::string& session_id, const std::string& name);
// Forgets every tool fact of the session; whether it had any.
bool forget_session_tool_facts(const std::string& session_id);

// Whether one of the text's words is an effectful verb ("write", "push", …).
// Words split at anything but ASCII letters and digits, and where a capital
// follows a lower-case letter.
bool has_effectful_verb(std::string_view text);
// Whether the string `command`, `action` or `operation` argument has one.
bool arguments_have_effectful_verb(const nlohmann::json& arguments);

// Whether the call may change something.
bool is_effectful_tool_call(const std::string& name, const nlohmann::json& arguments);

// The shell command the call carries, exactly as given, or none: blank
// commands, calls whose `command` a non-shell effectful tool holds, and tools
// of the agent's own internal servers give none.
std::optional<std::string> extract_tool_command(const std::string& name, const nlohmann::json& arguments);
// The key of the argument that holds that command. `wanted`, when given, is
// asked about the command before the scan for effectful words (which reads
// an undeclared command through): a command it refuses gives none.
std::optional<std::string> command_argument_key(const std::string& name, const nlohmann::json& arguments,
                                                const std::function<bool(std::string_view)>& wanted = {});
// The argument keys the current session declared as the tool's shell
// scripts, in their order.
std::vector<std::string> declared_command_keys(const std::string& name);

}  // namespace wendro::session
