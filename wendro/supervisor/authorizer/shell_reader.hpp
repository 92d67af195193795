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
// to a shell, to `source` or `.`, to a compound command or a subshell whose
// body runs one, or to a function that does. A word is taken for a shell's
// name (or `eval`, `source`, or a reserved word) by its value, its quotes
// and line continuations removed; a word whose value only an expansion
// gives (`$SHELL`, `` `command -v sh` ``, a pattern or a brace list as the
// command word) may name a shell, after any other word too, and is read as
// one.
//
// Left as data: scripts that other programs run (`ssh`, `watch`,
// `python3 -c`, `env -S`, `trap`), and what a command writes into a pipe
// to a shell from its arguments (`echo '…' | sh`).
//
// The reading is bounded, so that its work and memory stay in proportion
// to the command: what is nested more than 32 deep is kept whole, as code;
// so is a script whose decoding would take the decoded scripts past twice
// the command's bytes and a megabyte in all (a script that is one quoted
// piece is read in place, not decoded); past 4,096 calls kept in
// functions' bodies, a function is taken to run a shell, and past 65,536
// functions that run one, any command word is taken for one.
#include <cstddef>
#include <cstdint>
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

// How long a run of plain characters (or of what decodes to them) must be
// for a view to cut inside it: longer than the mark that says what was
// left out ("[... N bytes left out ...]", 25 bytes and N's digits).
inline constexpr std::size_t kLongRun = 28;

// The long runs of a text's bytes that no name is made of: quotes,
// backslashes and control characters. Such a run holds no white
// space and no operator, so it stands within one word whatever reads it
// (a script in a script too); a cut inside it starts and ends where the
// quoting reads the same, however the run is quoted where it stands
// (unquoted, in `'…'`, `"…"`, `$'…'` or a here-document), and a run of
// backslashes alone loses a multiple of a power of two, so that what they
// escape stays escaped at each of the nearest levels that decode it.
class LetterlessRuns {
 public:
  // Found in one pass over the text with its long runs of plain
  // characters, given to `plain` in order when it is given.
  explicit LetterlessRuns(std::string_view text, std::vector<Span>* plain = nullptr);

  // The runs at least `kLongRun` long, in order.
  const std::vector<Span>& runs() const { return runs_; }
  // Where a cut of run `k` with about `head` bytes kept before it and
  // `tail` after it starts and ends: the nearest two places within 4 KiB
  // of those that read the same, or those places when none do.
  Span cut(std::size_t k, std::size_t head, std::size_t tail) const;

 private:
  std::string_view text_;
  std::vector<Span> runs_;
  std::vector<bool> backslashes_;  // a run of backslashes alone
  // How each run reads at each kilobyte of it past the first (it starts as
  // every run does): for run k, from states_[first_[k]].
  std::vector<std::uint32_t> states_, first_;
};

// A stretch of one word that the shell decodes to plain characters, though
// quotes or escapes spell it (`'a''a'…`, `"a""a"…`, `a''a''…`, `\a\a…`,
// `$'\x61\x61…'`, or such a word of a script a shell is handed): cut
// between its pieces, it stays one word whatever reads it. Its pieces
// stand unquoted (each a plain character, an escaped one, or a quoted
// string of them), or, when `ansi`, inside one `$'…'` (each a plain
// character or an escape that gives them).
struct SpeltRun {
  std::size_t begin = 0, end = 0;
  bool ansi = false;
};

// What a reading of a shell command found: its data, in order, stretches
// that touch joined, and the spelt runs of its words at least `kLongRun`
// long, in order, none within another.
struct ShellReading {
  std::vector<Span> data;
  std::vector<SpeltRun> runs;
};

ShellReading read_shell(std::string_view command);

// The same for a command given as a list of words, each already split as
// a shell hands it to the program (`["bash", "-lc", "…"]`): `text` holds
// the words at `words`, one byte apart; the byte between two words of data
// is data too.
ShellReading read_word_list(std::string_view text, const std::vector<Span>& words);

// The spelt runs of a command, as a view cuts them: each split where it
// holds a long run of plain characters (a view cuts those as such) or a
// long `$'…'` (its inside is a run of its own), into pieces that begin and
// end between two of their own pieces, as unquoted text or inside one
// `$'…'`; a cut from one such place to another leaves every quote as it
// was.
class SpeltPieces {
 public:
  SpeltPieces(std::string_view text, const std::vector<SpeltRun>& runs);

  // The pieces at least `kLongRun` long, in order.
  const std::vector<Span>& pieces() const { return pieces_; }
  // Where a cut of piece `k` with about `head` bytes kept before it and
  // `tail` after it starts and ends: the last place between its pieces
  // that keeps at most `head`, the first that keeps at most `tail`.
  Span cut(std::size_t k, std::size_t head, std::size_t tail) const;

 private:
  void split(std::size_t begin, std::size_t end, bool ansi);
  void piece(std::size_t begin, std::size_t end, bool ansi);

  std::string_view text_;
  std::vector<Span> pieces_;
  std::vector<bool> ansi_;
  // Places between pieces, a kilobyte apart or more, where a walk to a
  // place far inside a piece may start: for piece k, marks_[first_[k]] up
  // to marks_[first_[k + 1]].
  std::vector<std::size_t> marks_;
  std::vector<std::uint32_t> first_;
  std::vector<std::size_t> pending_;  // the marks of the piece being split
};

}  // namespace wendro::supervisor::authorizer
