#pragma once
// The paths and the command of a tool call, found by the shape of its
// arguments rather than by the tool's name, and the absolute paths a free
// text names. Paths are POSIX: absolute when they start with "/", and only
// "/" separates.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wendro::hooks {
struct ToolCall;
}

namespace wendro::supervisor::rule_checks {

struct CallPaths {
  std::vector<std::string> paths;    // values under path-like keys and patch headers
  std::vector<std::string> workdirs;  // values under `workdir`, `cwd`, `working_directory`
};

struct RuleCheckInputs {
  std::vector<std::string> written_paths;
  std::optional<std::string> command;
};

// Full Unicode lower-casing (ICU's root locale).
std::string lower_case_full(std::string_view text);

CallPaths collect_call_paths(const nlohmann::json& arguments);
std::optional<std::string> tool_call_command(const nlohmann::json& arguments);
// The same where the arguments hold it, not copied; a command given as
// words is joined into `joined`.
std::optional<std::string_view> tool_call_command_text(const nlohmann::json& arguments, std::string& joined);
RuleCheckInputs rule_check_inputs(const hooks::ToolCall& call, std::string_view workdir);

// The text with every "${HOME}" written as "$HOME".
std::string replace_home_braces(std::string text);

// Lexically resolved (no "." or ".."), invalid UTF-8 replaced, lower-cased.
std::string normalize_path(std::string_view path);

// The normalised absolute paths the text names; `~/`, `$HOME/` and
// `${HOME}/` expand only when a home folder is given.
std::vector<std::string> paths_named_in_text(std::string_view text, const std::optional<std::string>& home);

// The paths that are, or lie inside, one of the roots (whole components).
std::vector<std::string> keep_paths_under_roots(const std::vector<std::string>& paths,
                                                const std::vector<std::string>& roots);
bool path_under_root(std::string_view path, std::string_view root);

}  // namespace wendro::supervisor::rule_checks
