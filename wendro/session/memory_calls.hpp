#pragma once
// Announcements of calls of wendro's own `memory` tool. The MCP server runs in
// a process of its own and sees no hook events; the hook server sees each call
// before it runs, so it leaves a small file named by the call's key whose
// content is the session id, for the MCP server to find by the same key.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "wendro/core/result.hpp"

namespace wendro::hooks {
struct ToolCall;
}

namespace wendro::session {

// `memory-calls` in the data folder.
Result<std::filesystem::path> resolve_memory_calls_dir();

// Announces every call of the `memory` tool of the server "wendro" among the
// calls that carry no denial. Never fails: a failure is shown at debug level.
void announce_memory_calls(const std::vector<hooks::ToolCall>& calls, const std::string& session_id);

// Writes one announcement at `now` and sweeps stale ones (more than 30
// minutes away from `now`, either way). The written file's path.
Result<std::filesystem::path> write_memory_call_announcement(const std::filesystem::path& folder,
                                                             const std::string& key, const std::string& session_id,
                                                             std::chrono::nanoseconds now);

}  // namespace wendro::session
