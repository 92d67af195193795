#include "wendro/supervisor/rule_checks/shell_strip.hpp"

#include <array>
#include <optional>
#include <vector>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/shell_words.hpp"

namespace wendro::supervisor::rule_checks {

namespace {

using namespace shell_words;

// Scripts inside scripts deeper than this are kept whole: a check then reads
// more than the code, never less.
constexpr int kMaxShellNesting = 32;

// Up to `limit` leading words of a text, split at runs of white space.
std::vector<std::string_view> leading_words(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size() && words.size() < limit) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (d.valid && utf8::is_space(d.scalar)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  if (i == text.size() && text.size() > start && words.size() < limit) words.push_back(text.substr(start));
  return words;
}

// The last word of a text when it is ASCII; none when there is no word or
// the last one holds other characters (it is then no option).
std::optional<std::string_view> last_ascii_word(std::string_view text) {
  text = utf8::trim_space_end(text);
  std::size_t start = text.size();
  while (start > 0) {
    const auto byte = static_cast<unsigned char>(text[start - 1]);
    if (byte >= 0x80) {
      std::size_t lead = start - 1;
      while (lead > 0 && utf8::is_continuation(static_cast<unsigned char>(text[lead]))) --lead;
      const utf8::Decoded d = utf8::decode(text, lead);
      if (!d.valid || lead + d.length != start || !utf8::is_space(d.scalar)) return std::nullopt;
      break;
    }
    if (utf8::is_space(byte)) break;
    --start;
  }
  if (start == text.size()) return std::nullopt;
  return text.substr(start);
}

// Words enough to find a command's name past its wrappers.
constexpr std::size_t kCommandWordsLooked = 64;

// The position of the command's name among its words, past variables set
// for it and past the usual wrappers with their options (`sudo -u x`,
// `env A=1`, `timeout 5`, `nohup`, `xargs -n 1`); the number of words when
// there is no name among them.
std::size_t command_name_at(const std::vector<std::string_view>& words) {
  std::size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && is_assignment_word(words[i])) ++i;
    if (i == words.size()) break;
    const std::string_view name = after_last_slash(words[i]);
    if (!listed(kCommandWrappers, name)) return i;
    ++i;
    while (i < words.size() && words[i].size() > 1 && words[i].front() == '-') {
      const std::string_view option = words[i++];
      if (option == "--") break;
      if (wrapper_option_takes_argument(name, option) && i < words.size()) ++i;
    }
    if (name == "timeout" && i < words.size() && !is_assignment_word(words[i])) ++i;  // the duration
  }
  return words.size();
}

// Whether a quote opened now holds a script: the quoted argument of `eval`,
// or the one after a shell's `-c` style option (`-c`, `-lc`, `-ec`). `name`
// is the name of the command being written.
bool quote_holds_script(const std::optional<std::string>& name, std::string_view command) {
  if (!name) return false;
  if (*name == "eval") return true;
  if (!listed(kShellNames, *name)) return false;
  const auto last = last_ascii_word(command);
  return last && is_script_option(*last);
}

// The scalar before `at` on the line that starts at `line_begin`; none at the
// line's start.
std::optional<char32_t> scalar_before(std::string_view text, std::size_t line_begin, std::size_t at) {
  if (at <= line_begin) return std::nullopt;
  std::size_t start = at - 1;
  while (start > line_begin && utf8::is_continuation(static_cast<unsigned char>(text[start]))) --start;
  const utf8::Decoded d = utf8::decode(text, start);
  if (start + d.length != at) return U'\uFFFD';
  return d.scalar;
}

bool starts_comment(std::string_view text, std::size_t line_begin, std::size_t at) {
  const auto before = scalar_before(text, line_begin, at);
  if (!before) return true;
  return utf8::is_space(*before) || *before == U';' || *before == U'&' || *before == U'|' || *before == U'(';
}

bool ends_delimiter_word(char32_t c) {
  return utf8::is_space(c) || c == U';' || c == U'&' || c == U'|' || c == U'<' || c == U'>' || c == U'(' ||
         c == U')';
}

class ShellStripper {
 public:
  ShellStripper(std::string_view text, int depth) : text_(text), depth_(depth) { out_.reserve(text.size()); }

  std::string run() {
    while (at_ < text_.size()) step();
    // An open quote's contents are dropped; its opening character stays.
    return std::move(out_);
  }

 private:
  struct OpenQuote {
    char mark = '\'';
    bool script = false;
    std::size_t start = 0;  // the first character inside
    std::string kept;       // the code found inside double quotes
  };
  struct PendingDocument {
    std::string delimiter;
    bool script = false;
  };

  static std::string strip_nested(std::string_view text, int depth) {
    if (depth > kMaxShellNesting) return std::string(text);
    return ShellStripper(text, depth).run();
  }

  void step() {
    const utf8::Decoded d = utf8::decode(text_, at_);
    const char32_t c = d.valid ? d.scalar : U'\uFFFD';
    if (quote_) return step_in_quote(c, d.length);
    if (!escaped_ && c == U'#' && starts_comment(text_, line_begin_, at_)) return skip_comment();
    if (!escaped_ && (c == U'\'' || c == U'"')) {
      quote_ = OpenQuote{static_cast<char>(c), quote_holds_script(current_command_name(), current_command()), at_ + 1,
                         {}};
      emit(text_.substr(at_, 1));
      escaped_ = false;
      ++at_;
      return;
    }
    if (!escaped_ && c == U'$' && text_.substr(at_).starts_with("$((")) {
      emit("$((");
      arithmetic_ += 2;
      at_ += 3;
      return;
    }
    if (!escaped_ && arithmetic_ == 0 && c == U'<' && at_ + 1 < text_.size() && text_[at_ + 1] == '<' &&
        take_here_document())
      return;
    if (arithmetic_ > 0 && c == U'(') ++arithmetic_;
    if (arithmetic_ > 0 && c == U')') --arithmetic_;
    emit(text_.substr(at_, d.length));
    escaped_ = c == U'\\' && !escaped_;
    at_ += d.length;
    if (c == U'\n') end_line();
  }

  void step_in_quote(char32_t c, std::size_t length) {
    OpenQuote& quote = *quote_;
    if (escaped_) {
      escaped_ = false;
    } else if (c == static_cast<unsigned char>(quote.mark)) {
      if (quote.script) emit(strip_nested(text_.substr(quote.start, at_ - quote.start), depth_ + 1));
      else emit(quote.kept);
      emit(text_.substr(at_, 1));
      quote_.reset();
      ++at_;
      return;
    } else if (quote.mark == '"' && (c == U'`' || (c == U'$' && text_.substr(at_).starts_with("$(") &&
                                                   !text_.substr(at_).starts_with("$((")))) {
      // A command substitution inside double quotes is code.
      const std::size_t opener = c == U'`' ? 1 : 2;
      const std::size_t end = find_substitution_end(text_, at_ + opener, c == U'`' ? '`' : ')');
      if (end == std::string_view::npos) {
        // It never closes, and neither does the quote: the shell refuses
        // such a command, and the rest of the text is the quote's data.
        at_ = text_.size();
        return;
      }
      if (!quote.script) {
        quote.kept.append(text_.substr(at_, opener));
        quote.kept += strip_nested(text_.substr(at_ + opener, end - at_ - opener), depth_ + 1);
        quote.kept.push_back(text_[end]);
      }
      at_ = end + 1;
      return;
    } else {
      escaped_ = c == U'\\' && quote.mark == '"';
    }
    at_ += length;
    if (c == U'\n') end_line();
  }

  // A comment ends the line: the rest of it is dropped, its line feed kept.
  void skip_comment() {
    escaped_ = false;
    const auto end = text_.find('\n', at_);
    if (end == std::string_view::npos) {
      at_ = text_.size();
      return end_line();
    }
    emit("\n");
    at_ = end + 1;
    end_line();
  }

  // `<<word` opens a here-document (`<<<` is a here-string); false when this
  // `<` is an ordinary character.
  bool take_here_document() {
    if (at_ + 2 < text_.size() && text_[at_ + 2] == '<') {
      emit("<<<");
      at_ += 3;
      escaped_ = false;
      return true;
    }
    std::size_t p = at_ + 2;
    if (p < text_.size() && text_[p] == '-') ++p;
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) ++p;
    std::size_t end = p;
    while (end < text_.size()) {
      const utf8::Decoded d = utf8::decode(text_, end);
      if (d.valid && ends_delimiter_word(d.scalar)) break;
      end += d.length;
    }
    std::string delimiter;
    for (char c : text_.substr(p, end - p))
      if (c != '"' && c != '\'' && c != '\\') delimiter.push_back(c);
    if (delimiter.empty()) return false;
    const auto name = current_command_name();
    pending_.push_back({std::move(delimiter), name && listed(kShellNames, *name)});
    emit("<<");
    escaped_ = false;
    at_ = end;
    return true;
  }

  // After a line: the bodies of the here-documents it opened, each up to its
  // delimiter line, are dropped (kept as code when a shell reads them).
  void end_line() {
    for (const PendingDocument& document : pending_) {
      const std::size_t body = at_;
      std::size_t body_end = text_.size();
      while (at_ < text_.size()) {
        const auto end = text_.find('\n', at_);
        const std::size_t next = end == std::string_view::npos ? text_.size() : end + 1;
        const std::string_view line = text_.substr(at_, (end == std::string_view::npos ? text_.size() : end) - at_);
        const std::size_t line_at = at_;
        at_ = next;
        if (utf8::trim_space(line) == document.delimiter) {
          body_end = line_at;
          break;
        }
      }
      if (document.script) emit(strip_nested(text_.substr(body, body_end - body), depth_ + 1));
    }
    pending_.clear();
    line_begin_ = at_;
  }

  // Appends to the output and keeps where its current command starts.
  void emit(std::string_view piece) {
    const auto separator = piece.find_last_of(";&|(`\n");
    if (separator != std::string_view::npos) command_start_ = out_.size() + separator + 1;
    out_.append(piece);
  }
  std::string_view current_command() const { return std::string_view(out_).substr(command_start_); }

  // The name of the command being written (after the output's last `;`, `&`,
  // `|`, `(`, backtick or line feed), past the wrappers. Once the command has
  // all the words looked at, more text cannot change it, and it is kept.
  const std::optional<std::string>& current_command_name() {
    if (name_memo_ && name_memo_->first == command_start_) return name_memo_->second;
    const auto words = leading_words(current_command(), kCommandWordsLooked);
    const std::size_t at = command_name_at(words);
    std::optional<std::string> name;
    if (at < words.size()) name = std::string(after_last_slash(words[at]));
    name_memo_.emplace(words.size() == kCommandWordsLooked ? command_start_ : std::string::npos, std::move(name));
    return name_memo_->second;
  }

  std::string_view text_;
  int depth_;
  std::string out_;
  std::size_t command_start_ = 0;
  std::optional<std::pair<std::size_t, std::optional<std::string>>> name_memo_;
  std::size_t at_ = 0;
  std::size_t line_begin_ = 0;
  bool escaped_ = false;
  int arithmetic_ = 0;  // open parentheses of a `$(( ))` expression
  std::optional<OpenQuote> quote_;
  std::vector<PendingDocument> pending_;
};

}  // namespace

std::string strip_shell_noise(std::string_view command) { return ShellStripper(command, 0).run(); }

}  // namespace wendro::supervisor::rule_checks
