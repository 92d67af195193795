#pragma once
// How a tool call too long to show a model whole is shown to it: shortened
// by its structure, not by its bytes, so that what would run reaches the
// check.
//
// A shell command is cut only inside its long runs of what stands within
// one word whatever reads it: plain characters (a long word, or a long
// piece of a quoted string, a here-document or a comment, with no white
// space, quote, `\`, `$`, operator, parenthesis or brace in it); what
// decodes to plain characters, however quotes and escapes spell it
// (`'a''a'…`, `\a\a…`, `$'\x61\x61…'`, in a script handed to a shell too),
// cut between its pieces; and quotes, backslashes and control characters,
// cut where the quoting reads the same (shell_reader.hpp). All
// are cut at one length, each cut marked "[... N bytes left out ...]":
// every short word, operator, quote and substitution stays where it was,
// so every command a shell would run stays in view, a long command word as
// its head and tail. Only a command whose short words alone pass the room
// loses more: then what its commands work on (their arguments, the values
// of variables, here-document bodies, comments) is cut inside too, and
// what runs is kept: command words, operators, redirections with their
// targets, and what is read as commands wherever it stands, by the shell's
// grammar (shell_reader.hpp: substitutions inside any word, quote, `${…}`
// or `$((…))`; the words `eval` runs; the script a shell is handed, found
// as that shell reads its options and decoded from its quotes; what a
// here-document, a here-string, a process substitution or a pipe gives to
// a shell, to `source` or `.`, or to a compound command, subshell or
// function that runs one). So a here-document of a megabyte followed by a
// thousand short commands keeps them all at the authorizer's room. When
// that code, with the mark of each stretch cut in it, passes the room (two
// thousand such commands, fewer when each one's arguments are cut, or a
// script kept whole past the reader's bounds), its first and last parts
// are kept and the middle left out, marked the same way.
//
// A command given as a list of words (`["bash", "-lc", "…"]`) is read as
// one simple command whose words the shell has split already, and cut by
// the same rule: what is left of it is a list again, a stretch left out
// across words joining the two it ends in.
//
// A call of many values is shortened as one text: its first and last
// values whole as far as the room allows, those between marked as left
// out. The work is linear in the call's bytes: it is read once, and what is
// written for the model is measured, never the whole call again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace wendro::supervisor::authorizer {

// A text cut to about a number of bytes, and how many of its bytes were
// left out.
struct CutText {
  std::string text;
  std::size_t left_out = 0;
};

// A shell command within about `allowance` bytes (the command as it is when
// it fits), shortened as above.
CutText cut_shell_command(std::string_view command, std::size_t allowance);
// Any other text: its head and its tail, "\n[... N bytes left out ...]\n"
// between them.
CutText cut_text(std::string_view text, std::size_t allowance);

// One argument of one call that the model is shown in part: the call's id,
// the argument as a JSON pointer into the call's arguments ("" when they
// are not an object) and the bytes of it left out.
struct ArgumentLeftOut {
  std::string call_id;
  std::string argument;
  std::uint64_t bytes = 0;
  bool operator==(const ArgumentLeftOut&) const = default;
};

// The key of a call's arguments that holds its shell command, if any.
using CommandKey =
    std::function<std::optional<std::string>(const std::string& tool, const nlohmann::json& arguments)>;

// Shortens the call entries of a request (`id`, `tool`, `arguments`, …)
// until their compact JSON counts at most `budget` tokens (the token
// estimate of the supervisor's limits); calls that fit are left as they are.
// The room goes to the calls' arguments, shared so that short ones stay
// whole; the other members of a call are kept. Gives what was left out, by
// argument, in the calls' order (none when the calls fit).
std::vector<ArgumentLeftOut> shorten_calls(nlohmann::json& calls, std::uint64_t budget, const CommandKey& command_key);
// The argument of a call that is shown as a shell command: the first
// argument the session declared for the tool as a shell script that holds
// a text or a list of words, else such a `command` argument, whatever the
// tool and whatever words the command holds.
std::optional<std::string> view_command_key(const std::string& tool, const nlohmann::json& arguments);
// The same with `view_command_key` telling which argument is a command.
std::vector<ArgumentLeftOut> shorten_calls(nlohmann::json& calls, std::uint64_t budget);

// The request member that tells the model what was left out of the calls.
inline constexpr std::string_view kLeftOutMember = "arguments_left_out";
nlohmann::json left_out_to_json(const std::vector<ArgumentLeftOut>& left_out);

// An argument's text within about `tokens` tokens, cut by its structure
// when it is the call's command.
std::string shorten_excerpt(std::string_view text, bool command, std::uint64_t tokens);
// The same for a command given as a list of words: the list cut as the
// call's view cuts it, as its compact JSON text.
std::string shorten_words_excerpt(const nlohmann::json& words, std::uint64_t tokens);

}  // namespace wendro::supervisor::authorizer
