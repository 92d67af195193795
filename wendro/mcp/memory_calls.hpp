#pragma once
// The hand-over by which the hook server tells the MCP server which agent
// session made a memory call: one small file per call in `<data>/memory-calls`,
// named after the call's key and holding the session id.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"
#include "wendro/memory/tool.hpp"

namespace wendro::mcp {

using memory::check_memory_call_key;
// `<data>/memory-calls`; not created.
Result<std::filesystem::path> resolve_memory_calls_dir();
// Takes the newest complete announcement for these parameters, deleting it:
// its session id, or none.
Result<std::optional<std::string>> claim_announced_session(const memory::MemoryParams& params);

}  // namespace wendro::mcp
