/*
 * Sorts single words of a shell command by their spelling and finds where a command substitution
 * ends. The word tests keep no state, so they can be asked in any order. The search for the end is
 * a scanner with a stack of open delimiters that reads the text once, left to right.
 */
#include "wendro/supervisor/shell_words.hpp"

#include <vector>

namespace wendro::supervisor::shell_words {

// Options are compared as whole words. `-u` takes the next word, while `-uroot` and `--user=root`
// match nothing and give false, as they carry their argument themselves.
bool wrapper_option_takes_argument(std::string_view wrapper, std::string_view option) {
  static constexpr std::array<std::string_view, 20> sudo = {
      "-u",       "-g",      "-p",         "-C",     "-D",      "-r",         "-t",
      "-U",       "-T",      "-h",         "--user", "--group", "--prompt",   "--close-from",
      "--chdir",  "--role",  "--type",     "--host", "--other-user", "--command-timeout"};
  static constexpr std::array<std::string_view, 6> env = {"-u", "-C", "-S", "--unset", "--chdir", "--split-string"};
  static constexpr std::array<std::string_view, 4> timeout = {"-s", "-k", "--signal", "--kill-after"};
  static constexpr std::array<std::string_view, 15> xargs = {
      "-a",          "-d",         "-E",          "-I",          "-L",          "-n",          "-P", "-s",
      "--arg-file",  "--delimiter", "--max-lines", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"};
  if (wrapper == "sudo") return listed(sudo, option);
  if (wrapper == "env") return listed(env, option);
  if (wrapper == "timeout") return listed(timeout, option);
  if (wrapper == "xargs") return listed(xargs, option);
  return false;
}

std::string_view after_last_slash(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_assignment_word(std::string_view word) {
  const auto equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  // The name may hold digits but not start with one: `A1=x` and `A=` pass, `1A=x` does not.
  for (std::size_t i = 0; i < equals; ++i) {
    const char c = word[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool is_script_option(std::string_view word) {
  if (word.size() < 2 || word.front() != '-' || word.back() != 'c') return false;
  // A second dash fails this test, so a long option that ends in `c` is not taken for `-c`.
  for (char c : word.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

std::size_t find_substitution_end(std::string_view text, std::size_t from, char closer) {
  std::vector<char> open{closer};
  std::size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    const char top = open.back();
    // An escaped character can neither open nor close anything. A backslash at the very end moves
    // `i` past the text, and the result is npos.
    if (c == '\\') {
      i += 2;
      continue;
    }
    // Inside double quotes a bare parenthesis is plain text: for `echo ")")` read from 0 with
    // closer `)`, the one at 6 is passed over and 8 is returned.
    if (top == '"') {
      if (c == '"') open.pop_back();
      else if (c == '`') open.push_back('`');
      else if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
        open.push_back(')');
        ++i;
      }
    } else if (top == '`') {
      if (c == '`') open.pop_back();
    } else if (c == '\'') {
      const auto quote_end = text.find('\'', i + 1);
      if (quote_end == std::string_view::npos) return std::string_view::npos;
      i = quote_end;
    } else if (c == '"') {
      open.push_back('"');
    } else if (c == '`') {
      open.push_back('`');
    } else if (c == '(') {
      open.push_back(')');
    } else if (c == ')') {
      open.pop_back();
    }
    // The stack runs empty only when the caller's own closer, pushed first, is popped.
    if (open.empty()) return i;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace wendro::supervisor::shell_words
