/*
 * Answers questions about a session from data the caller passes in, without changing it. Message
 * checks build on one another: the injected-block test feeds the user-request test, which drives
 * the backward search for the last request, and that text becomes the gate task when the turn has
 * none. Team lookup and path conversion compare paths component by component and as written, so
 * symbolic links are not followed. Most answers use an empty optional for "none", which callers
 * must tell apart from an empty text.
 */
#include "wendro/session/request_queries.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "wendro/config/folders.hpp"
#include "wendro/config/remote_key.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/continuation_text.hpp"

namespace wendro::session {

namespace fs = std::filesystem;

namespace {

// The trailing space in the last opener makes it match only when the tag name ends there, so
// "<background_jobs>" is not taken for it.
constexpr std::array<std::string_view, 4> kInjectedOpeners = {"<instructions>", "<continuation>", "<system-note>",
                                                              "<background_job "};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether `inner` is `outer` or lies below it, compared component by component.
bool path_within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/srv/app" does not contain "/srv/app2".
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// A team folder as written, with "~" and "~/…" standing for the home folder.
std::optional<fs::path> team_folder_path(const std::string& folder) {
  if (folder == "~" || starts_with(folder, "~/")) {
    auto home = config::profile_folder();
    if (!home) return std::nullopt;
    // All slashes after "~" are dropped, because joining an absolute path to the home folder would
    // replace it: "~//docs" becomes "docs" below home. A form such as "~name/docs" never gets here
    // and stays literal.
    std::string_view rest = std::string_view(folder).substr(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() ? *home : *home / fs::path(std::string(rest));
  }
  return fs::path(folder);
}

}  // namespace

std::string message_id_or_digest(const record::Message& message) {
  if (message.id) return *message.id;
  // Two messages without an id that share both timestamp and content get the same identity.
  return std::to_string(message.timestamp) + ":" + sha256::hex_digest(message.content);
}

bool is_notice_block_text(std::string_view text) {
  const std::string_view rest = utf8::trim_space_start(text);
  return starts_with(rest, "<pay-attention>") || starts_with(rest, "<recall>");
}

bool is_injected_message_text(std::string_view text) {
  const std::string_view rest = utf8::trim_space_start(text);
  for (std::string_view opener : kInjectedOpeners)
    if (starts_with(rest, opener)) return true;
  return starts_with(rest, "<skill name=\"") || is_notice_block_text(rest);
}

bool is_user_request_message(const record::Message& message) {
  return message.role == "user" && !utf8::trim_space(message.content).empty() &&
         !is_injected_message_text(message.content);
}

std::optional<std::string> json_text_content(const record::Message& message) {
  if (!message.thinking) return std::nullopt;
  const nlohmann::json& value = message.thinking->get();
  const nlohmann::json* text = nullptr;
  if (value.is_string()) {
    text = &value;
  } else if (value.is_object()) {
    for (const char* key : {"content", "reasoning", "thinking"}) {
      // The first key present decides, even when its value is not a string: {"content": null,
      // "reasoning": "x"} gives none, not "x".
      if (auto it = value.find(key); it != value.end()) {
        text = &*it;
        break;
      }
    }
  }
  if (!text || !text->is_string()) return std::nullopt;
  // This view points into the message's own JSON, so the result is copied out before returning.
  const std::string_view trimmed = utf8::trim_space(text->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::size_t> find_last_user_request(std::span<const record::Message> messages) {
  // The index is tested before it is decremented, so an empty span ends at once and the unsigned
  // counter never serves as a wrapped index. This pass covers the whole conversation first: with a
  // plain request at 2 and a continuation block at 5, the answer is 2.
  for (std::size_t i = messages.size(); i-- > 0;)
    if (is_user_request_message(messages[i])) return i;
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == "user" && continuation_request_text(messages[i].content)) return i;
  return std::nullopt;
}

std::optional<std::string> last_user_request_text(std::span<const record::Message> messages) {
  const auto at = find_last_user_request(messages);
  if (!at) return std::nullopt;
  const record::Message& message = messages[*at];
  // The index alone does not tell which of the two searches found the message, so the test is
  // repeated to choose between the whole content and the carried request.
  if (is_user_request_message(message)) return message.content;
  return continuation_request_text(message.content);
}

record::ResolvedTask gate_task_from_request(std::string request, std::string plan) {
  record::ResolvedTask task;
  task.classification_failed = true;
  // Copied here and moved on the next line; swapping the two would leave the original request
  // without its text.
  task.original_request = request;
  task.resolved_request = std::move(request);
  task.plan_at_turn_start = std::move(plan);
  return task;
}

record::ResolvedTask current_gate_task(const LiveSession& session, std::string plan) {
  // A stored gate task wins outright, and the plan argument is then ignored. Without any user
  // request the fallback task carries an empty request.
  if (session.data.turn.gate_task) return *session.data.turn.gate_task;
  return gate_task_from_request(last_user_request_text(session.data.messages).value_or(std::string()),
                                std::move(plan));
}

bool session_accepts_plan_answers(const record::AllowedEffects& effects) {
  return record::effect_listed_anywhere(effects, "plan");
}

bool session_supports_answer_key(const record::AllowedEffects& effects, std::string_view name) {
  return record::effect_allowed(effects, "request.before", name);
}

std::string session_project_name(const LiveSession& session) {
  if (!session.data.project.empty()) return session.data.project;
  return project_name(fs::path(session.data.workdir));
}

std::optional<record::TeamSession> find_team_session(const std::vector<config::TeamLink>& teams,
                                                     const std::optional<std::string>& git_remote,
                                                     const fs::path& workdir) {
  if (!git_remote) return std::nullopt;
  const std::optional<std::string> key = config::project_key_from_remote(*git_remote);
  // The key is required even for a match by folder, since the returned team session carries it.
  if (!key) return std::nullopt;
  // Remotes of all teams are tried before any folder, so a later team matching by remote beats an
  // earlier one matching by folder. Within each pass the first match in list order wins. A team
  // remote that yields no key cannot equal the session's key.
  for (const config::TeamLink& team : teams)
    for (const std::string& remote : team.remotes)
      if (config::project_key_from_remote(remote) == key) return record::TeamSession{team.name, *key};
  const fs::path folder = workdir.lexically_normal();
  for (const config::TeamLink& team : teams) {
    for (const std::string& written : team.folders) {
      const std::optional<fs::path> team_folder = team_folder_path(written);
      // A "~" folder is skipped when no home folder is known. Both sides are normalised, so "."
      // and ".." do not upset the comparison.
      if (team_folder && path_within(team_folder->lexically_normal(), folder))
        return record::TeamSession{team.name, *key};
    }
  }
  return std::nullopt;
}

std::vector<std::string> collect_session_user_rules(const LiveSession& session) {
  std::vector<std::string> rules;
  auto add = [&](const std::string& text) {
    // A linear search keeps the order of first appearance, so a text in both the turn's rules and
    // the session rules stays at its earlier place.
    if (std::find(rules.begin(), rules.end(), text) == rules.end()) rules.push_back(text);
  };
  for (const record::ActiveUserRule& rule : session.data.turn.active_user_rules) add(rule.second.content);
  for (const std::string& text : session.data.turn.user_wide_rules) add(text);
  for (const std::string& text : session.data.info.session_rules) add(text);
  return rules;
}

std::optional<std::string> project_relative_path(std::string_view workdir, std::string_view path) {
  fs::path rest{std::string(path)};
  // Only absolute paths are checked against the working folder; a relative one is taken as already
  // relative to it. With workdir "/w/app/" and path "/w/app/./src/a.cpp", the loop consumes "/",
  // "w" and "app", and the rest becomes "src/a.cpp".
  if (rest.is_absolute()) {
    const fs::path base{std::string(workdir)};
    auto b = base.begin();
    auto r = rest.begin();
    for (; b != base.end(); ++b) {
      if (b->empty()) continue;  // a trailing separator
      if (r == rest.end() || *b != *r) return std::nullopt;
      // Advances only for a base component that was matched, so a skipped trailing separator does
      // not swallow a component of the path.
      ++r;
    }
    fs::path remainder;
    for (; r != rest.end(); ++r) remainder /= *r;
    rest = std::move(remainder);
  }
  std::string joined;
  for (const fs::path& part : rest) {
    const std::string component = part.string();
    if (component.empty() || component == ".") continue;
    // ".." is refused wherever it stands, even in "src/../a.cpp", rather than resolved.
    if (component == ".." || component == "/" || !utf8::valid(component)) return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::vector<std::string> project_relative_paths(const std::vector<std::string>& paths, const LiveSession& session) {
  std::vector<std::string> relative;
  for (const std::string& path : paths)
    if (auto normal = project_relative_path(session.data.workdir, path)) relative.push_back(std::move(*normal));
  return relative;
}

}  // namespace wendro::session
