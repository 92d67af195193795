#pragma once
// Which configuration code sees: inside a session context the session's
// snapshot in the process-wide map, outside one the configuration installed
// for the process (or a thread's own override).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/config/config_file.hpp"

namespace wendro::config {

// The id of the session whose context the calling task runs in. The session
// table installs the real answer; until then there is never a session context.
using SessionIdSource = std::optional<std::string> (*)();
void set_session_id_source(SessionIdSource source);
std::optional<std::string> current_session_id();

std::optional<LoadedConfig> session_config(std::string_view session_id);
// Whether the session has a snapshot, without copying it.
bool has_session_config(std::string_view session_id);
// Stores a copy as the session's snapshot, replacing an earlier one.
Status set_session_config(std::string_view session_id, const LoadedConfig& config);
// End-of-session cleanup.
void remove_session_config(std::string_view session_id);

// Inside a session context: the session's snapshot; otherwise the process's
// configuration, seen by every thread.
void install_config(const LoadedConfig& config);

// Installs (or, with none, removes) the calling thread's own configuration,
// which it sees instead of the process's.
void install_thread_config(std::optional<LoadedConfig> config);

// The current configuration (a copy), or none.
std::optional<LoadedConfig> current_config();

// Runs `step` on the current configuration; none when there is none. Every
// configuration is read in place: the process's or thread's kept alive for
// the call, a session's under the snapshot map's read lock.
template <typename F>
auto with_current_config(F&& step) -> std::optional<decltype(step(std::declval<const LoadedConfig&>()))>;

bool debug_log_enabled();
bool info_logging_enabled();

// Internals of with_current_config: the thread's override, else the process's;
// and a look at a session's snapshot in place, under the map's read lock
// (`visit` must not store snapshots). False when the session has none.
std::shared_ptr<const LoadedConfig> thread_config();
bool visit_session_config(std::string_view session_id, const std::function<void(const LoadedConfig&)>& visit);

template <typename F>
auto with_current_config(F&& step) -> std::optional<decltype(step(std::declval<const LoadedConfig&>()))> {
  if (auto id = current_session_id()) {
    std::optional<decltype(step(std::declval<const LoadedConfig&>()))> result;
    visit_session_config(*id, [&](const LoadedConfig& snapshot) { result.emplace(step(snapshot)); });
    return result;
  }
  if (auto config = thread_config()) return step(*config);
  return std::nullopt;
}

}  // namespace wendro::config
