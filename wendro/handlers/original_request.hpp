#pragma once
// The user's own wording of a prompt, kept from `prompt.submit` until the
// next request takes it in: one entry per session, process-wide.
#include <optional>
#include <string>

#include "wendro/config/config_file.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/resolve/input.hpp"

namespace wendro::handlers {

struct OriginalPrompt {
  std::string original;  // as the user typed it
  std::string prompt;    // as the transcript shows it
  bool operator==(const OriginalPrompt&) const = default;
};

// Replaces the session's entry.
void keep_original_prompt(const std::string& session_id, OriginalPrompt entry);
// Removes the session's entry and gives it back.
std::optional<OriginalPrompt> take_original_prompt(const std::string& session_id);

// Whether the tool authorizer is on for the session: switched on in the
// configuration, or already keeping state for the session.
bool authorizer_on_for_session(const std::string& session_id, const config::LoadedConfig& config);

// The inputs of the newest request's resolution as `start_turn_resolution`
// builds them, before the queue of submitted prompts is touched; none when
// the transcript holds no request.
std::optional<supervisor::resolve::ResolutionInput> build_resolution_input(const session::LiveSession& session,
                                                                  const std::optional<std::string>& plan_text);

}  // namespace wendro::handlers
