#pragma once
// Small questions the hook handlers and the supervisor steps ask about a
// session and its conversation: a message's identity, whether a message is
// the user's own request or a block the program injected, the user's last
// request, what answers the agent's plugin accepts, the session's project
// name and project root, its user rules, its team, and the project-relative
// form of a path.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/project_root.hpp"
#include "wendro/record/agent_status.hpp"
#include "wendro/record/message.hpp"
#include "wendro/record/resolution.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::session {

// ---------------------------------------------------------------------------
// Messages

// The message's id when it has one (even empty); otherwise its timestamp in
// decimal, a colon and the SHA-256 hex digest of its content.
std::string message_id_or_digest(const record::Message& message);

// Whether a text, after its leading white space, opens one of the blocks the
// program injects: "<instructions>", "<continuation>", "<system-note>",
// "<background_job ", "<skill name=\"", or a notice block.
bool is_injected_message_text(std::string_view text);
// Whether a text, after its leading white space, opens "<pay-attention>" or
// "<recall>".
bool is_notice_block_text(std::string_view text);

// A user message with some text that is not an injected block.
bool is_user_request_message(const record::Message& message);

// The text of the message's reasoning: a string `thinking`, or an object's
// "content", else "reasoning", else "thinking" member when it is a string;
// trimmed; none when empty.
std::optional<std::string> json_text_content(const record::Message& message);

// The position of the last user request; without one, of the last user
// message that is a continuation block carrying a request; else none.
std::optional<std::size_t> find_last_user_request(std::span<const record::Message> messages);
// The text of that message: a plain request's content, or the request a
// continuation block carries.
std::optional<std::string> last_user_request_text(std::span<const record::Message> messages);

// The task the completion gate checks a turn against when the turn's request
// was not resolved: the request as both its original and resolved text, the
// plan text as the plan at turn start, classification failed, all else empty.
record::ResolvedTask gate_task_from_request(std::string request, std::string plan);
// The turn's gate task when set; otherwise the one from the last user request.
record::ResolvedTask current_gate_task(const LiveSession& session, std::string plan);

// ---------------------------------------------------------------------------
// What the agent's plugin accepts

// Whether any event's list of accepted answer keys holds "plan".
bool session_accepts_plan_answers(const record::AllowedEffects& effects);
// Whether the list for "request.before" holds `name`.
bool session_supports_answer_key(const record::AllowedEffects& effects, std::string_view name);

// ---------------------------------------------------------------------------
// Projects and teams

// The project root and its name (wendro/core/project_root.hpp).
using project::find_project_root;
using project::project_name;

// The session's `project`, or when empty the project name of its working folder.
std::string session_project_name(const LiveSession& session);

// The team a session belongs to: by its remote's project key among the
// teams' remotes, else by its working folder lying inside a team's folder
// ("~" and "~/…" stand for the home folder). None without a remote that
// gives a key.
std::optional<record::TeamSession> find_team_session(const std::vector<config::TeamLink>& teams,
                                                     const std::optional<std::string>& git_remote,
                                                     const std::filesystem::path& workdir);

// ---------------------------------------------------------------------------
// Rules and paths

// The distinct texts of the turn's active user rules, the user-wide rules
// and the session rules, in order of first appearance.
std::vector<std::string> collect_session_user_rules(const LiveSession& session);

// A path relative to the working folder with "/" between its components:
// an absolute path must lie inside the folder; "." components are dropped;
// "..", a root or invalid UTF-8 give none, and so does nothing left.
std::optional<std::string> project_relative_path(std::string_view workdir, std::string_view path);
// The relative forms of those paths that have one, in order, against the
// session's working folder.
std::vector<std::string> project_relative_paths(const std::vector<std::string>& paths, const LiveSession& session);

}  // namespace wendro::session
