/*
 * Answers whether a tool call only reads, either from what the tool declares or from the shell
 * command among its arguments. The parser goes through the command once, left to right, gathering
 * words and checking each simple command when an operator or the end completes it. One refused
 * command or unsupported piece of shell syntax makes the whole answer false, so false means "not
 * shown to be read-only", not "writes". The words are cleared between commands, while the record
 * of cd and git lasts for the whole text.
 */
#include "wendro/supervisor/read_only_command.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/session/context.hpp"
#include "wendro/session/tool_map.hpp"

namespace wendro::supervisor {

namespace {

constexpr std::size_t kMaxReadOnlyCommandBytes = 10'000;

bool is_word_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '&' || c == ';' || c == '<' || c == '>' || c == '|';
}

// A newline is left out on purpose: it has to reach run(), where it ends a command.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// An argument naming a forbidden option: a long option (after two dashes, up
// to an equals sign) that begins one of `longs`, so abbreviations hit too; or
// a short option bundle (after one dash) holding one of `shorts`.
bool forbidden_option(std::string_view arg, std::string_view shorts, std::initializer_list<std::string_view> longs) {
  if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
    std::string_view name = arg.substr(2);
    name = name.substr(0, name.find('='));
    // A bare "--" names no option; without this test the empty name would begin every entry and
    // always hit.
    if (name.empty()) return false;
    // The argument must begin the option, not the reverse: "--out=x" gives "out" and hits
    // "output", while "--pretty" does not hit "pre".
    return std::any_of(longs.begin(), longs.end(), [&](std::string_view option) { return option.starts_with(name); });
  }
  // The letter counts wherever it stands in the bundle, even in an attached value: with "o"
  // forbidden, both "-uo" and "-to" hit. A lone "-" never does.
  if (arg.size() >= 1 && arg[0] == '-')
    return arg.substr(1).find_first_of(shorts) != std::string_view::npos && !shorts.empty();
  return false;
}

// `first` skips the utility (1) or the utility and its subcommand (2). Words after "--" and
// separate option values are tested too.
bool any_forbidden_option(const std::vector<std::string>& words, std::size_t first, std::string_view shorts,
                          std::initializer_list<std::string_view> longs) {
  for (std::size_t i = first; i < words.size(); ++i)
    if (forbidden_option(words[i], shorts, longs)) return true;
  return false;
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A sed script of print commands only: pieces split at ';', each a line
// number or a range of two, then "p".
bool sed_print_script(std::string_view script) {
  // For "1,5p;10p" the pieces are "1,5p" and "10p", and both pass. A trailing ';' leaves an empty
  // piece and fails, as does "1,2,3p", since "2,3" after the first comma is not all digits.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = script.find(';', start);
    std::string_view piece = script.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece.back() != 'p') return false;
    piece.remove_suffix(1);
    const std::size_t comma = piece.find(',');
    if (comma == std::string_view::npos) {
      if (!is_digits(piece)) return false;
    } else if (!is_digits(piece.substr(0, comma)) || !is_digits(piece.substr(comma + 1))) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The subcommand must come right after "git"; a global option before it, as in "git -C dir log",
// is taken for the subcommand and refused.
bool read_only_git(const std::vector<std::string>& words) {
  if (words.size() < 2) return false;
  const std::string& sub = words[1];
  // Catches names longer than "output", such as "--output-directory", which the abbreviation test
  // below does not match.
  for (std::size_t i = 2; i < words.size(); ++i)
    if (std::string_view(words[i]).starts_with("--output")) return false;
  if (any_forbidden_option(words, 2, "", {"output", "ext-diff", "textconv", "exec"})) return false;
  if (sub == "log" || sub == "diff" || sub == "show" || sub == "blame" || sub == "status" || sub == "ls-files" ||
      sub == "rev-parse")
    return true;
  if (sub == "grep") return !any_forbidden_option(words, 2, "O", {"open-files-in-pager"});
  if (sub == "cat-file") return !any_forbidden_option(words, 2, "", {"filters"});
  // A plain operand would create a branch, so each word must be one of these listing flags
  // exactly; "git branch topic" is refused.
  if (sub == "branch") {
    static constexpr std::array<std::string_view, 10> listing = {
        "-l", "-a", "-r", "-v", "-vv", "--all", "--list", "--remotes", "--verbose", "--show-current"};
    for (std::size_t i = 2; i < words.size(); ++i)
      if (std::find(listing.begin(), listing.end(), words[i]) == listing.end()) return false;
    return true;
  }
  return false;
}

// Whether one simple command only reads.
bool read_only_simple_command(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string& utility = words[0];
  // The bounds are the shortest and longest names known below, "cd" and "readlink"; a longer
  // utility added there also needs a higher limit here.
  if (utility.size() < 2 || utility.size() > 8) return false;
  // These pass whatever their arguments, so a utility with an option that writes or starts a
  // program belongs in a branch of its own below.
  static constexpr std::array<std::string_view, 28> always = {
      "cd",   "du",    "id",     "ls",    "nl",    "tr",    "wc",    "cat",     "cut",      "pwd",
      "rev",  "seq",   "expr",   "grep",  "head",  "stat",  "tail",  "true",    "paste",    "uname",
      "which", "readlink", "realpath", "echo", "false", "whoami", "dirname", "basename"};
  if (std::find(always.begin(), always.end(), utility) != always.end()) return true;
  // These options make rg start other programs: a preprocessor, a host name helper or
  // decompressors.
  if (utility == "rg") return !any_forbidden_option(words, 1, "z", {"pre", "hostname-bin", "search-zip"});
  if (utility == "diff") return !any_forbidden_option(words, 1, "", {"output"});
  if (utility == "file") return !any_forbidden_option(words, 1, "Cfm", {"compile", "files-from", "magic-file"});
  if (utility == "sort") return !any_forbidden_option(words, 1, "o", {"output", "compress-program"});
  if (utility == "tree") return !any_forbidden_option(words, 1, "o", {});
  if (utility == "base64") return !any_forbidden_option(words, 1, "o", {"output"});
  if (utility == "uniq") {
    // The second operand of uniq names its output file. A separate option value counts as an
    // operand too, so "uniq -f 1 in" is refused.
    const auto operands = std::count_if(words.begin() + 1, words.end(),
                                        [](const std::string& w) { return w.empty() || w[0] != '-'; });
    return operands <= 1;
  }
  if (utility == "find") {
    static constexpr std::array<std::string_view, 9> acting = {"-exec",  "-execdir", "-ok",      "-okdir",  "-delete",
                                                               "-fls",   "-fprint",  "-fprint0", "-fprintf"};
    return std::none_of(words.begin() + 1, words.end(), [](const std::string& w) {
      return std::find(acting.begin(), acting.end(), w) != acting.end();
    });
  }
  if (utility == "sed") {
    // The only forms taken are "sed -n SCRIPT" and "sed -n SCRIPT FILE".
    if (words.size() != 3 && words.size() != 4) return false;
    if (words[1] != "-n") return false;
    // A last word with a dash would be read as an option, "-i" for example; "-" alone means
    // standard input.
    if (words.size() == 4 && !words[3].empty() && words[3][0] == '-' && words[3] != "-") return false;
    return sed_print_script(words[2]);
  }
  if (utility == "git") return read_only_git(words);
  return false;
}

// The parser over one command text: simple commands of words, checked as
// each one completes.
class CommandParser {
 public:
  // Keeps a view, so the text must outlive the parser. One parser serves one run().
  explicit CommandParser(std::string_view text) : text_(text) {}

  bool run() {
    while (true) {
      skip_blanks();
      // Must come before the operator and word tests, or the '&' of "&>" would be taken for a
      // background operator and the "2" of "2>" for a word.
      if (at_redirection()) {
        if (!take_redirection()) return false;
        continue;
      }
      if (pos_ == text_.size()) return finish_command();
      const char c = text_[pos_];
      if (c == '&' || c == '|' || c == ';' || c == '\n') {
        // An operator with no command before it fails here, so "ls;;" and "| wc" are refused. A
        // trailing "ls &&" fails at the end of the text in the same way.
        if (!finish_command()) return false;
        // Only "&&" and "||" take two characters; a single '|', ';' or newline takes one.
        if ((c == '&' || c == '|') && pos_ + 1 < text_.size() && text_[pos_ + 1] == c) {
          pos_ += 2;
        } else if (c == '&') {
          return false;  // runs in the background
        } else {
          pos_ += 1;
        }
        words_.clear();
        continue;
      }
      // Reached only at the start of a word, where '#' opens a comment; inside a word, as in
      // "a#b", it is an ordinary character.
      if (c == '#') return false;
      if (!read_word()) return false;
    }
  }

 private:
  bool rest_starts_with(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }

  bool at_redirection() const {
    return rest_starts_with(">") || rest_starts_with("<") || rest_starts_with("2>") || rest_starts_with("&>");
  }

  // Only 2>&1 and output to /dev/null pass.
  bool take_redirection() {
    // Has to be tested before "2>", which is its prefix.
    if (rest_starts_with("2>&")) {
      pos_ += 3;
      skip_blanks();
      if (!rest_starts_with("1")) return false;
      pos_ += 1;
    } else {
      if (rest_starts_with("2>") || rest_starts_with("&>")) {
        pos_ += 2;
      } else if (rest_starts_with(">") && !rest_starts_with(">>")) {
        pos_ += 1;
      } else {
        return false;  // input or appending redirections
      }
      skip_blanks();
      if (!rest_starts_with("/dev/null")) return false;
      pos_ += 9;
    }
    // The target must end here, or "/dev/nullx" and "2>&12" would pass on their first characters.
    return pos_ == text_.size() || is_word_separator(text_[pos_]);
  }

  bool finish_command() {
    if (words_.empty()) return false;
    if (words_[0] == "cd") seen_cd_ = true;
    if (words_[0] == "git") seen_git_ = true;
    // Git takes configuration from the repository it runs in, and cd can change which one that is.
    // The flags cover the whole text in either order, so "cd sub && git log" is refused though
    // each half passes alone.
    if (seen_cd_ && seen_git_) return false;
    return read_only_simple_command(words_);
  }

  // Builds the word as the command would receive it, with quotes and escapes resolved: a'b c'd
  // becomes "ab cd", and '' gives an empty word. Whatever the shell would expand is refused,
  // because the checks would then see a different word.
  bool read_word() {
    std::string word;
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_word_separator(c)) break;
      if (c == '\'') {
        const std::size_t close = text_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) return false;
        word.append(text_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        continue;
      }
      if (c == '"') {
        if (!read_double_quoted(word)) return false;
        continue;
      }
      if (c == '\\') {
        // A backslash before a newline continues the line in a shell, and one at the end escapes
        // nothing; both are refused.
        if (pos_ + 1 >= text_.size() || text_[pos_ + 1] == '\n') return false;
        word.push_back(text_[pos_ + 1]);
        pos_ += 2;
        continue;
      }
      if (c == '$') {
        // A '$' stands for itself only at the end of a word, so "$HOME" and "$(ls)" are refused.
        if (pos_ + 1 < text_.size() && !is_word_separator(text_[pos_ + 1])) return false;
        word.push_back(c);
        ++pos_;
        continue;
      }
      // Unquoted globs, groups, braces and backquotes; within single quotes, as in '*.cpp', they
      // are plain text and pass.
      if (c == '(' || c == ')' || c == '*' || c == '?' || c == '[' || c == '`' || c == '{' || c == '}') return false;
      // A shell expands '~' at the start of a word; a later one, as in "a~", is kept.
      if (c == '~' && pos_ == start) return false;
      word.push_back(c);
      ++pos_;
    }
    // A file descriptor before a redirection ("1>", "3>").
    if (pos_ < text_.size() && text_[pos_] == '>' && is_digits(word)) return false;
    words_.push_back(std::move(word));
    return true;
  }

  // From an opening double quote to its closing one.
  bool read_double_quoted(std::string& word) {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '$') {
        // The closing quote may follow too, so a pattern such as "end$" passes.
        if (pos_ + 1 < text_.size() && !is_word_separator(text_[pos_ + 1]) && text_[pos_ + 1] != '"') return false;
        word.push_back(c);
        ++pos_;
        continue;
      }
      if (c == '\\') {
        if (pos_ + 1 >= text_.size() || text_[pos_ + 1] == '\n') return false;
        const char next = text_[pos_ + 1];
        // Within double quotes a backslash escapes only these four here. Otherwise it is kept and
        // the next character goes through the loop itself, so "\n" stays two characters and "\("
        // is still refused for its parenthesis.
        if (next == '"' || next == '$' || next == '\\' || next == '`') {
          word.push_back(next);
          pos_ += 2;
        } else {
          word.push_back('\\');
          ++pos_;
        }
        continue;
      }
      if (c == '(' || c == ')' || c == '`' || c == '{' || c == '}') return false;
      if (c == '<' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '<') return false;
      word.push_back(c);
      ++pos_;
    }
    return false;  // the input ended inside the quote
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::string> words_;
  // Neither flag is ever reset, unlike words_, since an earlier command affects the later ones.
  bool seen_cd_ = false;
  bool seen_git_ = false;
};

}  // namespace

DeclaredToolKind tool_kind_for_name(const std::string& name) {
  const std::optional<bool> declared = session::tool_read_only(name);
  // A tool without a declaration is kept apart from one declared as not read-only.
  if (!declared) return DeclaredToolKind::unknown;
  return *declared ? DeclaredToolKind::read_only : DeclaredToolKind::not_read_only;
}

bool is_read_only_command(std::string_view command) {
  if (command.size() > kMaxReadOnlyCommandBytes) return false;
  // A shell given the text as a C string would stop at the NUL and run something other than what
  // was checked.
  if (command.find('\0') != std::string_view::npos) return false;
  // The parser treats a newline as a separator, so without this trimming "ls\n" would end in an
  // empty command and be refused.
  const auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!command.empty() && trimmed(command.front())) command.remove_prefix(1);
  while (!command.empty() && trimmed(command.back())) command.remove_suffix(1);
  return CommandParser(command).run();
}

bool classify_read_only_call(const std::string& tool, const nlohmann::json& arguments) {
  if (tool_kind_for_name(tool) == DeclaredToolKind::read_only) {
    const std::optional<bool> open_world =
        session::tool_open_world(session::current_session_id().value_or(std::string()), tool);
    // The declaration settles the call only when open-world is explicitly false; if it is true or
    // undeclared, the command text still has to pass.
    if (open_world && !*open_world) return true;
  }
  // The command as the call holds it, not a copy, asked first: most
  // commands tell at their start that they are not read-only, where finding
  // the key may read a long one through for effectful words.
  return session::command_argument_key(tool, arguments, [](std::string_view command) {
           return is_read_only_command(command);
         }).has_value();
}

}  // namespace wendro::supervisor
