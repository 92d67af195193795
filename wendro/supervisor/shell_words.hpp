#pragma once
// The words of a shell command that tell what it runs: the names of the
// shells, the wrappers that run the command after them (`sudo`, `env`, …)
// with their options, the variables set for a command, the options that
// hand a shell its script, and where a command substitution ends. Shared by
// the readers that look at a command as code.
#include <array>
#include <cstddef>
#include <string_view>

namespace wendro::supervisor::shell_words {

inline constexpr std::array<std::string_view, 6> kShellNames = {"sh", "bash", "zsh", "dash", "ksh", "fish"};
inline constexpr std::array<std::string_view, 5> kCommandWrappers = {"sudo", "env", "nohup", "timeout", "xargs"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view entry : names)
    if (entry == name) return true;
  return false;
}

// Whether a wrapper's option takes the next word as its argument
// (`sudo -u root`, `timeout -s KILL`).
bool wrapper_option_takes_argument(std::string_view wrapper, std::string_view option);

std::string_view after_last_slash(std::string_view word);

// `NAME=value`: a variable set for the command that follows.
bool is_assignment_word(std::string_view word);

// A shell option that makes its next word the script (`-c`, `-lc`, `-ec`).
bool is_script_option(std::string_view word);

// The position of the character that closes a command substitution (`)` for
// `$(`, the backtick for a backtick) whose body starts at `from`; npos when
// it never closes. Quotes, escapes and nested substitutions are skipped.
std::size_t find_substitution_end(std::string_view text, std::size_t from, char closer);

}  // namespace wendro::supervisor::shell_words
