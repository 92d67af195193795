#pragma once
// Whether one tool call of the agent only reads. A tool the agent declared
// read-only and not open-world only reads; every other call is judged by the
// shell command it carries, parsed with a small strict grammar: it reads only
// when each simple command runs one of a fixed set of reading utilities with
// arguments that keep it from writing, with no substitution, expansion,
// globbing or redirection other than to /dev/null. Whatever the grammar does
// not know is not read-only.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace wendro::supervisor {

enum class DeclaredToolKind { read_only, not_read_only, unknown };

// The read-only flag the current session declared for the tool.
DeclaredToolKind tool_kind_for_name(const std::string& name);

// Whether the shell command text only reads (the command as the call carries
// it; ends are trimmed here).
bool is_read_only_command(std::string_view command);

// Whether the call only reads. Reads the current session's declared flags.
bool classify_read_only_call(const std::string& tool, const nlohmann::json& arguments);

}  // namespace wendro::supervisor
