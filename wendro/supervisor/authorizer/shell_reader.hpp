#pragma once
// What of a shell command runs and what it only works on, read by the
// shell's own grammar: the stretches of its data (the arguments of its
// commands, the values of variables, here-document bodies, comments), so
// that a view of the command may cut inside them and keep all that runs.
//
// What runs is read as commands wherever it stands: command and process
// substitutions inside any word, quote, `${…}` or `$((…))`; the words
// `eval` runs; the script a shell is handed, found as that shell parses
// its arguments (flags joined or apart, options that take a value, `--`
// ending them, the script the first word after them; `fish`, `csh` and
// `su` by their own rules), decoded from every quoting (`'…'`, `"…"`,
// `$'…'`, `$"…"`, backslashes) as the shell receives it; and what a
// here-document, a here-string, a process substitution or a pipe gives
// to a shell, to a compound command or a subshell whose body runs one, or
// to a function that does. A word is taken for a shell's name (or `eval`,
// or a reserved word) by its value, its quotes and line continuations
// removed; a command word whose value only an expansion gives (`$SHELL`,
// `` `command -v sh` ``, a pattern or a brace list) may name a shell, and
// is read as one.
//
// Left as data: scripts that other programs run (`ssh`, `watch`,
// `python3 -c`, `env -S`, `trap`), and what a command writes into a pipe
// to a shell from its arguments (`echo '…' | sh`).
#include <cstddef>
#include <string_view>
#include <vector>

namespace wendro::supervisor::authorizer {

struct Span {
  std::size_t begin = 0, end = 0;
};

// A set of bytes, looked up by a byte's value (a plain array, so that a
// build without optimisation reads it as cheaply).
struct ByteSet {
  bool has[256];
};

// Whether a byte can stand inside a run of plain characters: no white
// space, control character or character of the shell's own (quotes,
// escapes, `$`, backticks, operators, parentheses and braces).
inline constexpr ByteSet kPlain = [] {
  ByteSet plain{};
  for (int c = 0x21; c < 256; ++c) plain.has[c] = c != 0x7f;
  for (const char c : std::string_view(";&|()<>{}$`'\"\\")) plain.has[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// The data of a shell command, in order, stretches that touch joined.
std::vector<Span> shell_data(std::string_view command);

// The data of a command given as a list of words, each already split as a
// shell hands it to the program (`["bash", "-lc", "…"]`): `text` holds the
// words at `words`, one byte apart; the byte between two words of data is
// data too.
std::vector<Span> word_list_data(std::string_view text, const std::vector<Span>& words);

}  // namespace wendro::supervisor::authorizer
