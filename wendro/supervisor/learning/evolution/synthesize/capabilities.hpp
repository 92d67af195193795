#pragma once
// The running task's capability context, which the synthesis passes read:
// what a session's agent reported and used, gathered from the live session
// or from the recorded sessions, and the scope that holds it for the tasks
// of one thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/record/session_records.hpp"

namespace wendro::evolution {

// The capabilities available and the MCP servers loaded.
struct CapabilityContext {
  std::vector<std::string> capabilities;
  std::vector<std::string> mcp_servers;
  bool operator==(const CapabilityContext&) const = default;
};

// The MCP server folded into a tool name "mcp__<server>__<tool>" (both parts
// non-empty); none for any other name.
std::optional<std::string_view> server_in_tool_name(std::string_view tool);

// One session's context: the capability names its agent reported at the
// start with the tool names of its calls; the servers its calls named, also
// those folded into a tool name. Each list sorted, each name once.
CapabilityContext session_capability_context(const std::vector<std::string>& reported,
                                             const record::CallHistory& calls);

// The union of the contexts of every session recorded in the data folder. A
// record that cannot be read adds nothing; no data folder gives empty lists.
CapabilityContext recorded_sessions_capability_context();

// The context the running thread holds; none outside every scope.
std::optional<CapabilityContext> current_capability_context();

// Holds a context for the running thread while it lives, then restores the
// one held before. A scope of none holds no context.
class CapabilityContextScope {
 public:
  explicit CapabilityContextScope(std::optional<CapabilityContext> context);
  ~CapabilityContextScope();
  CapabilityContextScope(const CapabilityContextScope&) = delete;
  CapabilityContextScope& operator=(const CapabilityContextScope&) = delete;

 private:
  std::optional<CapabilityContext> previous_;
};

}  // namespace wendro::evolution
