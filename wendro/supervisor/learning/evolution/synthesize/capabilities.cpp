/*
 * Collects capability and MCP server names from one live session or from the recorded session
 * files, and keeps one such context per thread. Both gatherers feed NameSets, whose ordered sets
 * turn into sorted lists without repeats. Scopes swap the thread's context in and out, so they
 * must end on the thread that made them, innermost first.
 */
#include "wendro/supervisor/learning/evolution/synthesize/capabilities.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "wendro/core/files.hpp"
#include "wendro/record/reported_capabilities.hpp"
#include "wendro/session/record_files.hpp"

namespace wendro::evolution {

namespace fs = std::filesystem;

namespace {

thread_local std::optional<CapabilityContext> tl_capability_context;

constexpr std::string_view kMcpPrefix = "mcp__";

struct NameSets {
  std::set<std::string> capabilities;
  std::set<std::string> servers;

  void add(const std::vector<std::string>& reported, const record::CallHistory& calls) {
    for (const std::string& name : reported)
      if (!name.empty()) capabilities.insert(name);
    for (const auto& [tool, arguments] : calls.calls) {
      // A call without a tool name adds nothing. "mcp__files__read" adds itself as a capability
      // and "files" as a server.
      if (!tool || tool->empty()) continue;
      capabilities.insert(*tool);
      if (auto server = server_in_tool_name(*tool)) servers.emplace(*server);
    }
    for (const std::string& server : calls.servers)
      if (!server.empty()) servers.insert(server);
  }

  CapabilityContext context() const {
    return {std::vector<std::string>(capabilities.begin(), capabilities.end()),
            std::vector<std::string>(servers.begin(), servers.end())};
  }
};

}  // namespace

std::optional<std::string_view> server_in_tool_name(std::string_view tool) {
  if (!tool.starts_with(kMcpPrefix)) return std::nullopt;
  const std::string_view rest = tool.substr(kMcpPrefix.size());
  const std::size_t split = rest.find("__");
  // Rejects an empty server ("mcp____x"), a missing separator ("mcp__files") and an empty tool
  // ("mcp__files__"). The view returned points into the caller's text.
  if (split == 0 || split == std::string_view::npos || split + 2 == rest.size()) return std::nullopt;
  return rest.substr(0, split);
}

CapabilityContext session_capability_context(const std::vector<std::string>& reported,
                                             const record::CallHistory& calls) {
  NameSets names;
  names.add(reported, calls);
  return names.context();
}

CapabilityContext recorded_sessions_capability_context() {
  NameSets names;
  auto folder = session::sessions_dir();
  if (!folder) return {};
  std::error_code ec;
  // A folder error ends the loop without throwing, and the names gathered so far are kept. A bad
  // file is just skipped.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    auto text = files::read_file(path, {.max_size = session::kMaxRecordFileBytes});
    if (!text) continue;
    auto recorded = record::read_reported_capabilities(*text);
    if (!recorded) continue;
    names.add(recorded->capabilities, recorded->guard_calls);
  }
  return names.context();
}

std::optional<CapabilityContext> current_capability_context() { return tl_capability_context; }

CapabilityContextScope::CapabilityContextScope(std::optional<CapabilityContext> context)
    : previous_(std::move(tl_capability_context)) {
  // A scope of none hides an outer scope's context until it ends.
  tl_capability_context = std::move(context);
}

CapabilityContextScope::~CapabilityContextScope() { tl_capability_context = std::move(previous_); }

}  // namespace wendro::evolution
