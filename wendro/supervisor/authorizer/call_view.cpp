#include "wendro/supervisor/authorizer/call_view.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "wendro/core/utf8.hpp"
#include "wendro/session/tool_map.hpp"
#include "wendro/supervisor/shell_words.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::supervisor::authorizer {

using nlohmann::json;
using namespace shell_words;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// What is nested deeper than this (scripts in scripts, substitutions in
// substitutions) is kept whole, as code: the model then sees more of the
// code, never less.
constexpr int kMaxNesting = 32;

std::string marker(std::size_t bytes) { return "[... " + std::to_string(bytes) + " bytes left out ...]"; }
std::size_t digits(std::uint64_t n) {
  std::size_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}
// The most a marker for a stretch of up to `bytes` bytes takes.
std::size_t marker_size(std::size_t bytes) { return 25 + digits(bytes); }

// The character boundary at or before `at`, and the one at or after it.
std::size_t boundary_before(std::string_view text, std::size_t at) { return utf8::prefix_within(text, at).size(); }
std::size_t boundary_after(std::string_view text, std::size_t at) {
  while (at < text.size() && utf8::is_continuation(static_cast<unsigned char>(text[at]))) ++at;
  return std::min(at, text.size());
}

// ---------------------------------------------------------------------------
// The stretches of a shell command that may be cut.
//
// First the long runs of plain characters: bytes that are no white space,
// no control character and none of the shell's own characters (quotes,
// escapes, `$`, backticks, operators, parentheses and braces). Such a run
// is one word or a piece of one literal: cutting inside it leaves every
// word boundary, operator, quote and substitution of the command where it
// was, so every command still stands in view, a long command word as its
// head and tail.
//
// Then, for a command whose short words alone pass the room, its data: the
// stretches a command works on rather than what runs (the arguments of a
// command, the values of variables, here-document bodies, comments). What
// runs is read as commands wherever it stands: command substitutions and
// process substitutions inside any word, quote, `${…}` or `$((…))`, the
// words `eval` runs, quoted or not, the script given to any word that
// names a shell (after `-c`, in a here-document or here-string on its
// line), whatever stands before that word.

struct Span {
  std::size_t begin, end;
};

// Whether a byte can stand inside a run of plain characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x21; c < 256; ++c) plain[static_cast<std::size_t>(c)] = c != 0x7f;
  for (const char c : std::string_view(";&|()<>{}$`'\"\\")) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// Whether a byte stands inside a word with no more to it: no white space,
// operator, quote, escape or opener of an expansion.
constexpr std::array<bool, 256> kInWord = [] {
  std::array<bool, 256> in_word{};
  in_word.fill(true);
  for (const char c : std::string_view(" \t\n;&|()<>$`'\"\\")) in_word[static_cast<unsigned char>(c)] = false;
  return in_word;
}();

// Whether a byte inside double quotes is only text: no escape, quote or
// opener of an expansion.
constexpr std::array<bool, 256> kQuotedText = [] {
  std::array<bool, 256> text{};
  text.fill(true);
  for (const char c : std::string_view("\\\"$`")) text[static_cast<unsigned char>(c)] = false;
  return text;
}();

std::vector<Span> long_plain_runs(std::string_view text) {
  std::vector<Span> runs;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!kPlain[static_cast<unsigned char>(text[at])]) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && kPlain[static_cast<unsigned char>(text[end])]) ++end;
    if (end - at > marker_size(end - at)) runs.push_back({at, end});
    at = end;
  }
  return runs;
}

// The names a reader of commands tells apart: the shells (a script given
// to one is read as commands; `su` and `runuser` hand their `-c` to the
// user's shell), `eval`, and the words that open or close a command.
enum class Name { other, shell, eval, reserved, case_word };

// A name of up to eight bytes as one number, its first byte lowest.
constexpr std::uint64_t packed_name(std::string_view name) {
  std::uint64_t packed = 0;
  for (std::size_t k = name.size(); k-- > 0;) packed = packed << 8 | static_cast<unsigned char>(name[k]);
  return packed;
}

constexpr std::pair<std::uint64_t, Name> named(std::string_view name, Name kind) { return {packed_name(name), kind}; }

constexpr std::array<std::pair<std::uint64_t, Name>, 34> kNames = {
    named("sh", Name::shell),      named("bash", Name::shell),    named("dash", Name::shell),
    named("zsh", Name::shell),     named("ksh", Name::shell),     named("mksh", Name::shell),
    named("ash", Name::shell),     named("yash", Name::shell),    named("fish", Name::shell),
    named("csh", Name::shell),     named("tcsh", Name::shell),    named("rbash", Name::shell),
    named("lksh", Name::shell),    named("posh", Name::shell),    named("su", Name::shell),
    named("runuser", Name::shell), named("eval", Name::eval),     named("case", Name::case_word),
    named("if", Name::reserved),   named("then", Name::reserved), named("else", Name::reserved),
    named("elif", Name::reserved), named("fi", Name::reserved),   named("do", Name::reserved),
    named("done", Name::reserved), named("while", Name::reserved), named("until", Name::reserved),
    named("!", Name::reserved),    named("{", Name::reserved),    named("}", Name::reserved),
    named("time", Name::reserved), named("for", Name::reserved),  named("select", Name::reserved),
    named("function", Name::reserved)};

// The names by their numbers, for a binary search.
constexpr std::array<std::pair<std::uint64_t, Name>, kNames.size()> kSortedNames = [] {
  std::array<std::pair<std::uint64_t, Name>, kNames.size()> sorted = kNames;
  for (std::size_t k = 1; k < sorted.size(); ++k)
    for (std::size_t j = k; j > 0 && sorted[j].first < sorted[j - 1].first; --j) std::swap(sorted[j], sorted[j - 1]);
  return sorted;
}();

class CommandReader {
 public:
  explicit CommandReader(std::string_view text) : text_(text) {}

  // The data of the command, in order.
  std::vector<Span> data() && {
    Scope top;
    commands(0, text_.size(), top, nullptr);
    std::sort(data_.begin(), data_.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    return std::move(data_);
  }

 private:
  // Where a `case` command stands.
  enum class Case { subject, in, patterns, body };
  // A here-document that the current line opened.
  struct Document {
    std::string delimiter;
    bool quoted = false;  // its body is not expanded
    bool script = false;  // a shell reads it
  };
  // What one reading of commands keeps: the text a closer ends, the
  // here-documents its line opened, its open parentheses and cases.
  struct Scope {
    char closer = 0;  // `)` for a substitution
    bool feeds_shell = false;  // what it writes is a shell's script
    // Where the here-documents of the current pipeline start among those
    // pending, and whether a word of the pipeline names a shell (which
    // then reads them).
    std::size_t pipeline_documents = 0;
    bool pipeline_has_shell = false;
    int parentheses = 0;
    std::vector<Document> pending;
    std::vector<Case> cases;
  };
  // The simple command being read.
  struct Simple {
    bool named = false;  // its command word is read
    bool shell = false;  // one of its words names a shell
    bool script_next = false;  // the next word is a shell's script
    std::unique_ptr<Simple> eval;  // the command `eval` runs, as its words come
  };
  // A word: where it ends, and the substitutions in it (their openers and
  // where they end), in order.
  struct Word {
    std::size_t begin = 0, end = 0;
    std::vector<Span> subs;
  };

  char at(std::size_t i, std::size_t end) const { return i < end ? text_[i] : '\0'; }

  void data(std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    if (!data_.empty() && data_.back().end == begin) data_.back().end = end;
    else data_.push_back({begin, end});
  }

  static void end_pipeline(Scope& scope) {
    scope.pipeline_documents = scope.pending.size();
    scope.pipeline_has_shell = false;
  }

  std::size_t line_end(std::size_t from, std::size_t end) const {
    const std::size_t feed = text_.substr(0, end).find('\n', from);
    return feed == npos ? end : feed;
  }

  // Reads commands from `from` up to `end` or the scope's closer; gives
  // where it stopped (the closer, or `end`). With `carry`, the simple
  // command goes on from it and is handed back.
  std::size_t commands(std::size_t from, std::size_t end, Scope& scope, Simple* carry) {
    Simple simple = carry ? std::move(*carry) : Simple{};
    std::size_t i = from;
    while (i < end) {
      const char c = text_[i];
      const char next = at(i + 1, end);
      if (c == ' ' || c == '\t') {
        if (simple.named) data(i, i + 1);
        ++i;
      } else if (c == '\\' && next == '\n') {
        if (simple.named) data(i, i + 2);
        i += 2;
      } else if (c == '\n') {
        i = documents(scope, i + 1, end);
        simple = {};
        end_pipeline(scope);
      } else if (c == '#') {
        const std::size_t stop = line_end(i, end);
        data(i, stop);
        i = stop;
      } else if (!scope.cases.empty() && scope.cases.back() == Case::patterns && (c == ')' || c == '(' || c == '|')) {
        if (c == ')') {
          scope.cases.back() = Case::body;
          simple = {};
        }
        ++i;
      } else if (c == ')') {
        if (scope.parentheses == 0 && scope.closer == ')') break;
        if (scope.parentheses > 0) --scope.parentheses;
        simple = {};
        end_pipeline(scope);
        ++i;
      } else if (c == '(' && next == '(' && !simple.named) {
        // An arithmetic command: read as a substitution is, so that `<<`
        // in it opens no here-document past it.
        Word arithmetic;
        i = substitution(i, i + 1, end, arithmetic, false);
        simple = {};
      } else if (c == '(') {
        ++scope.parentheses;
        simple = {};
        end_pipeline(scope);
        ++i;
      } else if (c == ';' && (next == ';' || next == '&')) {
        i += 2;
        if (at(i, end) == '&') ++i;
        if (!scope.cases.empty()) scope.cases.back() = Case::patterns;
        simple = {};
        end_pipeline(scope);
      } else if (c == '&' && next == '>') {
        i = redirection(i, end, simple, scope);
      } else if (c == '|' && next != '|') {
        // A pipe: the pipeline goes on.
        i += next == '&' ? 2 : 1;
        simple = {};
      } else if (c == ';' || c == '&' || c == '|') {
        i += (c == '&' && next == '&') || (c == '|' && next == '|') ? 2 : 1;
        simple = {};
        end_pipeline(scope);
      } else if (redirects(i, end)) {
        i = redirection(i, end, simple, scope);
      } else {
        i = word(i, end, simple, scope);
      }
    }
    if (carry) *carry = std::move(simple);
    return std::min(i, end);
  }

  // Whether a redirection starts here: digits, then `<` or `>` that opens
  // no process substitution.
  bool redirects(std::size_t i, std::size_t end) const {
    while (i < end && text_[i] >= '0' && text_[i] <= '9') ++i;
    if (i >= end || (text_[i] != '<' && text_[i] != '>')) return false;
    return at(i + 1, end) != '(';
  }

  std::size_t redirection(std::size_t i, std::size_t end, Simple& simple, Scope& scope) {
    while (i < end && text_[i] >= '0' && text_[i] <= '9') ++i;
    const std::string_view rest = text_.substr(i, end - i);
    std::size_t length = 1;
    for (std::string_view op : {"&>>", "<<<", "<<-", "&>", "<<", "<>", "<&", ">>", ">|", ">&"})
      if (rest.starts_with(op)) {
        length = op.size();
        break;
      }
    const std::string_view op = rest.substr(0, length);
    i += length;
    while (i < end && (text_[i] == ' ' || text_[i] == '\t')) ++i;
    if (i >= end) return i;
    const char c = text_[i];
    if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>') return i;
    const bool script = op == "<<<" && (simple.shell || scope.feeds_shell);
    Word target = scan_word(i, end, script);
    const std::string_view raw = text_.substr(i, target.end - i);
    if (op == "<<" || op == "<<-") {
      std::string delimiter;
      for (char ch : raw)
        if (ch != '"' && ch != '\'' && ch != '\\') delimiter.push_back(ch);
      const bool quoted = delimiter.size() != raw.size();
      if (!delimiter.empty())
        scope.pending.push_back({std::move(delimiter), quoted, scope.pipeline_has_shell || scope.feeds_shell});
    } else if (op == "<<<") {
      if (script) read_script(target);
      else literal_data(target, target.begin);
    }
    return target.end;
  }

  // What a word names, read without its quotes and escapes, after its
  // last slash.
  static Name name_of(std::string_view raw) {
    if (raw.size() > 256) return Name::other;
    std::uint64_t packed = 0;
    std::size_t length = 0;
    for (const char c : raw) {
      if (c == '"' || c == '\'' || c == '\\') continue;
      if (c == '/') {
        packed = 0;
        length = 0;
      } else if (length < 8) {
        packed |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * length++);
      } else {
        length = 9;
      }
    }
    if (length > 8) return Name::other;
    const auto found = std::lower_bound(kSortedNames.begin(), kSortedNames.end(), packed,
                                        [](const auto& entry, std::uint64_t key) { return entry.first < key; });
    return found != kSortedNames.end() && found->first == packed ? found->second : Name::other;
  }

  std::size_t word(std::size_t i, std::size_t end, Simple& simple, Scope& scope) {
    Word w = scan_word(i, end, simple.script_next && !simple.eval);
    if (w.end == i) return i + 1;  // a character no word holds: code
    const std::string_view raw = text_.substr(i, w.end - i);
    if (!scope.cases.empty()) {
      Case& state = scope.cases.back();
      if (state == Case::subject) {
        state = Case::in;
        return w.end;
      }
      if (state == Case::in) {
        state = Case::patterns;
        return w.end;
      }
      if ((state == Case::patterns || !simple.named) && raw == "esac") {
        scope.cases.pop_back();
        simple = {};
        return w.end;
      }
      if (state == Case::patterns) return w.end;
    }
    place(w, simple, scope);
    return w.end;
  }

  // What a word is in its simple command: its command word (code), a word
  // that tells what runs next (code), an argument (data, but for what its
  // substitutions run) or a script (read as commands).
  void place(const Word& w, Simple& simple, Scope& scope) {
    const std::string_view raw = text_.substr(w.begin, w.end - w.begin);
    if (simple.eval) {
      eval_word(w, *simple.eval, scope);
      return;
    }
    if (simple.script_next) {
      simple.script_next = false;
      read_script(w);
      return;
    }
    const Name name = name_of(raw);
    // A command word a variable or a substitution gives (`$SHELL`) may name
    // a shell too.
    const bool expanded_name = !simple.named && (raw.starts_with('$') || raw.starts_with("\"$"));
    const bool shell = name == Name::shell || expanded_name, eval = name == Name::eval;
    if (!simple.named) {
      if (is_assignment_word(raw)) {
        literal_data(w, w.begin + raw.find('=') + 1);
        return;
      }
      if (name == Name::reserved || name == Name::case_word) {
        if (name == Name::case_word) scope.cases.push_back(Case::subject);
        simple = {};
        return;
      }
      simple.named = true;
    } else if (simple.shell && is_script_option(raw)) {
      simple.script_next = true;
      return;
    } else if (!shell && !eval) {
      literal_data(w, w.begin);
      return;
    }
    if (shell) {
      simple.shell = true;
      scope.pipeline_has_shell = true;
      for (std::size_t k = scope.pipeline_documents; k < scope.pending.size(); ++k) scope.pending[k].script = true;
    } else if (eval) {
      simple.eval = std::make_unique<Simple>();
    }
  }

  // A word `eval` is given: the words join into the script it runs, so an
  // escaped operator ends a command of it, a quoted word is read as a
  // piece of the script, and any other word is a word of it.
  void eval_word(const Word& w, Simple& inner, Scope& scope) {
    if (depth_ >= kMaxNesting) return;
    ++depth_;
    const std::string_view raw = text_.substr(w.begin, w.end - w.begin);
    bool escaped_operator = raw.size() >= 2;
    for (std::size_t k = 0; k < raw.size() && escaped_operator; k += 2)
      escaped_operator = k + 1 < raw.size() && raw[k] == '\\' && std::string_view(";&|()").find(raw[k + 1]) != npos;
    if (escaped_operator) inner = {};
    else if (std::any_of(raw.begin(), raw.end(), [](char c) { return c == '\'' || c == '"' || c == '\\'; }))
      read_pieces(w, inner);
    else place(w, inner, scope);
    --depth_;
  }

  // A word a shell runs as its script: read as commands.
  void read_script(const Word& w) {
    if (depth_ >= kMaxNesting) return;
    ++depth_;
    Simple simple;
    read_pieces(w, simple);
    --depth_;
  }

  // A word's text read as commands, the simple command going on from
  // `simple`: each quoted part inside its quotes, the parts between as they
  // stand, so that a script written in pieces (`'echo '\\''a b'\\'' ; rm'`)
  // is read as the shell reads the text it makes.
  void read_pieces(const Word& w, Simple& simple) {
    Scope pieces;
    std::size_t i = w.begin;
    while (i < w.end) {
      const char c = text_[i];
      if (c == '\'' || c == '"') {
        const std::size_t close = c == '\'' ? single_quote_end(i + 1, w.end) : double_quote_end(i + 1, w.end);
        const bool closed = close > i + 1 && text_[close - 1] == c;
        commands(i + 1, closed ? close - 1 : close, pieces, &simple);
        i = close;
        continue;
      }
      std::size_t stop = i;
      while (stop < w.end && text_[stop] != '\'' && text_[stop] != '"') {
        // A substitution read already is passed whole: its quotes are its own.
        if (const auto known = read_.find(stop); known != read_.end() && known->second > stop) stop = known->second;
        else stop += text_[stop] == '\\' ? 2 : 1;
      }
      stop = std::min(stop, w.end);
      commands(i, stop, pieces, &simple);
      i = stop;
    }
  }

  // The literal text of an argument from `from`: data, its substitutions
  // left to the commands they run.
  void literal_data(const Word& w, std::size_t from) {
    std::size_t cursor = from;
    for (const Span& sub : w.subs) {
      if (sub.end <= cursor) continue;
      data(cursor, std::max(cursor, sub.begin));
      cursor = sub.end;
    }
    data(cursor, w.end);
  }

  // Scans one word from `i`, reading what its substitutions run as it
  // goes; `feeds_shell` when the word is a shell's script.
  Word scan_word(std::size_t i, std::size_t end, bool feeds_shell) {
    Word w;
    w.begin = i;
    while (i < end) {
      const char c = text_[i];
      if (kInWord[static_cast<unsigned char>(c)]) {
        ++i;
        continue;
      }
      const char next = at(i + 1, end);
      if (c == '<' || c == '>') {
        if (next != '(') break;
        i = substitution(i, i + 2, end, w, feeds_shell);
      } else if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
        break;
      } else if (c == '\\') {
        i += 2;
      } else if (c == '\'') {
        i = single_quote_end(i + 1, end);
      } else if (c == '$' && next == '\'') {
        i = ansi_quote_end(i + 2, end);
      } else if (c == '"') {
        i = expanded(i + 1, end, true, w, feeds_shell);
      } else {
        const std::size_t after = expansion(i, end, false, w, feeds_shell);
        i = after == i ? i + 1 : after;
      }
    }
    w.end = std::min(i, end);
    return w;
  }

  // A substitution, a backtick one or `${…}` at `i`: where it ends; `i`
  // itself when none starts there.
  std::size_t expansion(std::size_t i, std::size_t end, bool in_quotes, Word& w, bool feeds_shell) {
    const char c = text_[i];
    const char next = at(i + 1, end);
    if (c == '`') return backticks(i, end, w, feeds_shell);
    if (c == '$' && next == '(') return substitution(i, i + 2, end, w, feeds_shell);
    if (c == '$' && next == '{') return parameter(i + 2, end, in_quotes, w, feeds_shell);
    return i;
  }

  std::size_t single_quote_end(std::size_t i, std::size_t end) const {
    const std::size_t quote = text_.substr(0, end).find('\'', i);
    return quote == npos ? end : quote + 1;
  }

  std::size_t ansi_quote_end(std::size_t i, std::size_t end) const {
    while (i < end) {
      if (text_[i] == '\\') i += 2;
      else if (text_[i] == '\'') return i + 1;
      else ++i;
    }
    return end;
  }

  // The inside of double quotes, or of an unquoted here-document (not
  // `quoted`: it runs to `end`): where it ends.
  std::size_t expanded(std::size_t i, std::size_t end, bool quoted, Word& w, bool feeds_shell) {
    if (!deeper()) return kept_whole(i, quoted ? skim(i, end, '"') : end, w);
    while (i < end) {
      const char c = text_[i];
      if (kQuotedText[static_cast<unsigned char>(c)]) {
        ++i;
      } else if (c == '\\') {
        i += 2;
      } else if (quoted && c == '"') {
        ++i;
        break;
      } else {
        const std::size_t after = expansion(i, end, true, w, feeds_shell);
        i = after == i ? i + 1 : after;
      }
    }
    --depth_;
    return std::min(i, end);
  }

  // `${…}` from its inside at `i`: where it ends. Its words are the
  // word's; what its substitutions run is read as commands.
  std::size_t parameter(std::size_t i, std::size_t end, bool in_quotes, Word& w, bool feeds_shell) {
    if (!deeper()) return kept_whole(i, skim(i, end, '}'), w);
    int braces = 0;
    while (i < end) {
      const char c = text_[i];
      if (c == '\\') {
        i += 2;
      } else if (c == '\'' && !in_quotes) {
        i = single_quote_end(i + 1, end);
      } else if (c == '"') {
        i = expanded(i + 1, end, true, w, feeds_shell);
      } else if (c == '{') {
        ++braces;
        ++i;
      } else if (c == '}') {
        ++i;
        if (braces-- == 0) break;
      } else {
        const std::size_t after = expansion(i, end, in_quotes, w, feeds_shell);
        i = after == i ? i + 1 : after;
      }
    }
    --depth_;
    return std::min(i, end);
  }

  // A command or process substitution opened at `open`, its commands from
  // `body` (`$((…))` among them: its inside is read as commands too, so
  // that what its own substitutions run is): where it ends. One read
  // before (a script read again) is passed over.
  std::size_t substitution(std::size_t open, std::size_t body, std::size_t end, Word& w, bool feeds_shell) {
    std::size_t close;
    if (const auto known = read_.find(open); known != read_.end()) {
      close = known->second;
    } else if (!deeper()) {
      close = skim(body, end, ')');
      read_.emplace(open, close);
    } else {
      Scope inside;
      inside.closer = ')';
      inside.feeds_shell = feeds_shell;
      const std::size_t stop = commands(body, end, inside, nullptr);
      --depth_;
      close = stop < end ? stop + 1 : end;
      read_.emplace(open, close);
    }
    w.subs.push_back({open, close});
    return close;
  }

  std::size_t backticks(std::size_t open, std::size_t end, Word& w, bool feeds_shell) {
    std::size_t close;
    if (const auto known = read_.find(open); known != read_.end()) {
      close = known->second;
    } else {
      std::size_t i = open + 1;
      while (i < end && text_[i] != '`') i += text_[i] == '\\' ? 2 : 1;
      const std::size_t body_end = std::min(i, end);
      close = std::min(body_end + 1, end);
      if (deeper()) {
        Scope inside;
        inside.feeds_shell = feeds_shell;
        commands(open + 1, body_end, inside, nullptr);
        --depth_;
      }
      read_.emplace(open, close);
    }
    w.subs.push_back({open, close});
    return close;
  }

  // Where double quotes whose inside starts at `i` end, in a word read
  // already: its substitutions are passed whole.
  std::size_t double_quote_end(std::size_t i, std::size_t end) const {
    while (i < end) {
      const char c = text_[i];
      if (kQuotedText[static_cast<unsigned char>(c)]) {
        ++i;
      } else if (c == '\\') {
        i += 2;
      } else if (c == '"') {
        return i + 1;
      } else if (const auto known = read_.find(i); known != read_.end()) {
        i = std::max(known->second, i + 1);
      } else if (c == '$' && at(i + 1, end) == '{') {
        i = skim(i + 2, end, '}');
      } else {
        ++i;
      }
    }
    return end;
  }

  // A part of a word too deep to read: kept whole, as code.
  static std::size_t kept_whole(std::size_t begin, std::size_t end, Word& w) {
    w.subs.push_back({begin, end});
    return end;
  }

  // Whether a scope may be read one level deeper; counts it when so.
  // Past the limit, what is inside is kept whole.
  bool deeper() {
    if (depth_ >= kMaxNesting) return false;
    ++depth_;
    return true;
  }

  // Where the construct whose inside starts at `i` ends, `closer` ending
  // it, without reading it: quotes, escapes and nested constructs are
  // passed over.
  std::size_t skim(std::size_t i, std::size_t end, char closer) const {
    std::vector<char> open{closer};
    while (i < end && !open.empty()) {
      const char c = text_[i];
      if (kPlain[static_cast<unsigned char>(c)] || c == ' ') {
        ++i;
        continue;
      }
      const char top = open.back();
      const char next = at(i + 1, end);
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == top && (top != '\0')) {
        open.pop_back();
      } else if (top == '`') {
      } else if (c == '\'' && top != '"') {
        i = single_quote_end(i + 1, end);
        continue;
      } else if (c == '"') {
        open.push_back('"');
      } else if (c == '`') {
        open.push_back('`');
      } else if (c == '$' && (next == '(' || next == '{')) {
        open.push_back(next == '(' ? ')' : '}');
        ++i;
      } else if (c == '(' && top != '"') {
        open.push_back(')');
      }
      ++i;
    }
    return std::min(i, end);
  }

  // The bodies of the here-documents a line opened, from `i`: data, but
  // for what an unquoted one's substitutions run; read as commands when a
  // shell reads them (a word of their pipeline names one, or the scope
  // writes a shell's script). Gives where the line after the last one
  // starts.
  std::size_t documents(Scope& scope, std::size_t i, std::size_t end) {
    std::vector<Document> pending = std::move(scope.pending);
    scope.pending.clear();
    scope.pipeline_documents = 0;
    for (const Document& document : pending) {
      const std::size_t body = i;
      std::size_t body_end = end;
      while (i < end) {
        const std::size_t stop = line_end(i, end);
        const std::size_t line = i;
        i = stop < end ? stop + 1 : end;
        if (utf8::trim_space(text_.substr(line, stop - line)) == document.delimiter) {
          body_end = line;
          break;
        }
      }
      if (document.script) {
        if (deeper()) {
          Scope inside;
          commands(body, body_end, inside, nullptr);
          --depth_;
        }
      } else if (document.quoted) {
        data(body, body_end);
      } else {
        Word w;
        w.begin = body;
        w.end = expanded(body, body_end, false, w, false);
        literal_data(w, body);
      }
    }
    return i;
  }

  std::string_view text_;
  std::vector<Span> data_;
  std::unordered_map<std::size_t, std::size_t> read_;  // substitutions read: opener → end
  int depth_ = 0;
};

// A command's stretches that may be cut, found once: its long plain runs,
// and (read only when they are needed) its data and those runs outside it.
class CommandStretches {
 public:
  explicit CommandStretches(std::string_view text) : text_(text), runs_(long_plain_runs(text)) {}

  const std::vector<Span>& runs() const { return runs_; }

  const std::vector<Span>& data_and_runs() {
    if (!data_) {
      std::vector<Span> data = CommandReader(text_).data();
      // The runs outside the data join it, each where it stands, and
      // stretches that touch become one.
      std::vector<Span> joined;
      joined.reserve(data.size() + runs_.size());
      std::size_t d = 0;
      auto push = [&](Span span) {
        if (span.begin >= span.end) return;
        if (!joined.empty() && span.begin <= joined.back().end) joined.back().end = std::max(joined.back().end, span.end);
        else joined.push_back(span);
      };
      for (const Span& run : runs_) {
        while (d < data.size() && data[d].begin <= run.begin) push(data[d++]);
        push(run);
      }
      while (d < data.size()) push(data[d++]);
      data_ = std::move(joined);
    }
    return *data_;
  }

 private:
  std::string_view text_;
  std::vector<Span> runs_;
  std::optional<std::vector<Span>> data_;
};

// The command with each stretch longer than `cap` bytes (and the marker
// that stands for the rest) cut to its head and tail.
CutText render_cut(std::string_view text, const std::vector<Span>& spans, std::size_t cap) {
  CutText out;
  std::size_t cursor = 0;
  for (const Span& span : spans) {
    out.text.append(text.substr(cursor, span.begin - cursor));
    const std::size_t length = span.end - span.begin;
    if (length <= cap + marker_size(length)) {
      out.text.append(text.substr(span.begin, length));
    } else {
      const std::size_t head_end = boundary_before(text, span.begin + cap / 2);
      const std::size_t tail = std::max(head_end, boundary_after(text, span.end - (cap - cap / 2)));
      out.text.append(text.substr(span.begin, head_end - span.begin));
      out.text += marker(tail - head_end);
      out.text.append(text.substr(tail, span.end - tail));
      out.left_out += tail - head_end;
    }
    cursor = span.end;
  }
  out.text.append(text.substr(cursor));
  return out;
}

// A command whose code alone passes the allowance: each long stretch of
// data stands as its marker, and of what that leaves, the head and the tail
// are kept, their middle left out as one stretch, marked where it was.
CutText render_ends(std::string_view text, const std::vector<Span>& spans, std::size_t allowance) {
  struct Piece {
    std::size_t begin, end;
    bool data;
  };
  // The pieces in order from one end, as far as `room` bytes of them go:
  // code cut where the room ends, data whole or as its marker.
  auto walk = [&](bool forward, std::size_t room, std::vector<Piece>& kept) {
    auto shown = [&](const Piece& p) {
      const std::size_t length = p.end - p.begin;
      return p.data && length > marker_size(length) ? marker_size(length) : length;
    };
    const std::size_t n = spans.size();
    for (std::size_t k = 0; k <= 2 * n; ++k) {
      // Pieces alternate: code before span 0, span 0, code after it, ...
      const std::size_t index = forward ? k : 2 * n - k;
      Piece p;
      if (index % 2 == 1) {
        p = {spans[index / 2].begin, spans[index / 2].end, true};
      } else {
        const std::size_t s = index / 2;
        p = {s == 0 ? 0 : spans[s - 1].end, s == n ? text.size() : spans[s].begin, false};
      }
      if (p.begin == p.end) continue;
      const std::size_t size = shown(p);
      if (size <= room) {
        kept.push_back(p);
        room -= size;
        continue;
      }
      if (!p.data && room > 0) {
        if (forward) kept.push_back({p.begin, boundary_before(text, p.begin + room), false});
        else kept.push_back({boundary_after(text, p.end - room), p.end, false});
      }
      return;
    }
  };
  // The marker of the middle takes its room first.
  const std::size_t room = allowance > marker_size(text.size()) ? allowance - marker_size(text.size()) : 0;
  std::vector<Piece> head, tail;
  walk(true, room / 2, head);
  walk(false, room - room / 2, tail);
  std::reverse(tail.begin(), tail.end());
  const std::size_t head_end = head.empty() ? 0 : head.back().end;
  const std::size_t tail_start = std::max(head_end, tail.empty() ? text.size() : tail.front().begin);
  CutText out;
  auto append = [&](const Piece& p) {
    const std::size_t length = p.end - p.begin;
    if (p.data && length > marker_size(length)) {
      out.text += marker(length);
      out.left_out += length;
    } else {
      out.text.append(text.substr(p.begin, length));
    }
  };
  for (const Piece& p : head) append(p);
  out.text += marker(tail_start - head_end);
  out.left_out += tail_start - head_end;
  for (const Piece& p : tail)
    if (p.begin >= tail_start) append(p);
  return out;
}

// The command with its stretches cut at one cap, as much of each kept as
// the room allows; none when what is not cut passes the room.
std::optional<CutText> cut_within(std::string_view text, const std::vector<Span>& spans, std::size_t allowance) {
  // What the code takes, the short stretches of data (never cut: a marker
  // takes as much), and the long ones.
  std::size_t fixed = text.size();
  std::vector<std::size_t> long_spans;
  for (const Span& span : spans) {
    const std::size_t length = span.end - span.begin;
    if (length > marker_size(length)) {
      long_spans.push_back(length);
      fixed -= length;
    }
  }
  // The bytes shown when each long stretch keeps at most `cap` of its own.
  auto shown = [&](std::size_t cap) {
    std::size_t total = fixed;
    for (std::size_t length : long_spans) total += length <= cap + marker_size(length) ? length : cap + marker_size(length);
    return total;
  };
  if (shown(0) > allowance) return std::nullopt;
  std::size_t lo = 0, hi = text.size();  // shown(lo) fits
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (shown(mid) <= allowance) lo = mid;
    else hi = mid - 1;
  }
  return render_cut(text, spans, lo);
}

// A command within `allowance`: its long plain runs cut while the rest
// fits; else its data and those runs; else its head and tail.
CutText cut_command_with(std::string_view text, CommandStretches& stretches, std::size_t allowance) {
  if (text.size() <= allowance) return {std::string(text), 0};
  if (auto cut = cut_within(text, stretches.runs(), allowance)) return std::move(*cut);
  const std::vector<Span>& spans = stretches.data_and_runs();
  if (auto cut = cut_within(text, spans, allowance)) return std::move(*cut);
  return render_ends(text, spans, allowance);
}

// ---------------------------------------------------------------------------
// A call's arguments shown as one text.

// The bytes of a value's compact JSON, as the shortening counts them: a
// text by its own bytes and its quotation marks (its escapes, few in
// ordinary text, are left to the token count that follows), so that
// counting costs no read of a long text.
std::size_t text_size(std::string_view text) { return text.size() + 2; }

std::size_t json_size(const json& value) {
  switch (value.type()) {
    case json::value_t::string: return text_size(value.get_ref<const std::string&>());
    case json::value_t::array: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const json& item : value) size += json_size(item);
      return size;
    }
    case json::value_t::object: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (auto it = value.begin(); it != value.end(); ++it) size += text_size(it.key()) + 1 + json_size(*it);
      return size;
    }
    case json::value_t::null: return 4;
    case json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case json::value_t::number_unsigned: return digits(value.get<std::uint64_t>());
    case json::value_t::number_integer: {
      const std::int64_t n = value.get<std::int64_t>();
      return n < 0 ? 1 + digits(static_cast<std::uint64_t>(-(n + 1)) + 1) : digits(static_cast<std::uint64_t>(n));
    }
    default: return value.dump().size();
  }
}

bool container(const json& value) { return value.is_structured() && !value.empty(); }

// Walks a value's leaves from one end, spending `room` bytes on those that
// fit whole; gives false at the first that does not, `path` leading to it.
bool take(const json& value, bool forward, std::size_t& room, std::vector<std::size_t>& path) {
  if (!container(value)) {
    const std::size_t size = json_size(value);
    if (size > room) return false;
    room -= size;
    return true;
  }
  const std::size_t n = value.size();
  room -= std::min<std::size_t>(room, 2);
  auto it = value.begin();
  std::vector<json::const_iterator> order;
  if (!forward) {
    order.reserve(n);
    for (auto at = value.begin(); at != value.end(); ++at) order.push_back(at);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t index = forward ? k : n - 1 - k;
    const json::const_iterator child = forward ? it++ : order[index];
    std::size_t overhead = k > 0 ? 1 : 0;
    if (value.is_object()) overhead += text_size(child.key()) + 1;
    room -= std::min(room, overhead);
    path.push_back(index);
    if (!take(*child, forward, room, path)) return false;
    path.pop_back();
  }
  return true;
}

class ArgumentsView {
 public:
  ArgumentsView(const json& arguments, const std::optional<std::string>& command_key, CommandStretches* stretches)
      : arguments_(arguments), command_key_(command_key), stretches_(stretches) {}

  // The arguments within about `allowance` bytes, and what was left out by
  // top-level argument.
  json render(std::size_t allowance, std::map<std::string, std::uint64_t>& left_out) {
    left_out_ = &left_out;
    std::size_t front = allowance / 2, back = allowance - allowance / 2;
    std::vector<std::size_t> left, right;
    if (take(arguments_, true, front, left)) return arguments_;
    take(arguments_, false, back, right);
    // The two ends meet in one value at most: whatever the walks counted,
    // the right boundary never comes before the left one.
    if (std::lexicographical_compare(right.begin(), right.end(), left.begin(), left.end())) right = left;
    return build(arguments_, 0, &left, &right, front, back, "");
  }

 private:
  // `value` at `depth`, with the boundary paths that pass through it
  // (none: the boundary lies outside it).
  json build(const json& value, std::size_t depth, const std::vector<std::size_t>* left,
             const std::vector<std::size_t>* right, std::size_t front, std::size_t back, const std::string& top) {
    const bool at_left = left && depth == left->size();
    const bool at_right = right && depth == right->size();
    if (at_left || at_right || !container(value)) {
      const std::size_t room = (at_left ? front : 0) + (at_right ? back : 0);
      return cut_leaf(value, room, depth == 1 && command_key_ && top == *command_key_, top);
    }
    const std::size_t n = value.size();
    const std::size_t l = left ? (*left)[depth] : 0;
    const std::size_t r = right ? (*right)[depth] : n - 1;
    // Children before l and after r are whole; l and r lead on; those
    // between are left out (all before r when only the right boundary
    // passes, all after l when only the left one does).
    json out = value.is_array() ? json::array() : json::object();
    // The run of children left out: one marker stands for it (a member
    // left out alone keeps its key).
    std::size_t dropped = 0, dropped_bytes = 0;
    std::string dropped_key;
    auto flush = [&]() {
      if (dropped == 0) return;
      if (out.is_array()) {
        out.push_back("[... " + std::to_string(dropped) + (dropped == 1 ? " value" : " values") + " left out (" +
                      std::to_string(dropped_bytes) + " bytes) ...]");
      } else if (dropped == 1) {
        out[dropped_key] = marker(dropped_bytes);
      } else {
        out["[... " + std::to_string(dropped) + " members left out ...]"] = marker(dropped_bytes);
      }
      dropped = 0;
      dropped_bytes = 0;
    };
    std::size_t index = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++index) {
      const std::string key = value.is_object() ? it.key() : std::string();
      const std::string& name = depth == 0 && value.is_object() ? key : top;
      const bool on_left = left && index == l;
      const bool on_right = right && index == r;
      const bool between = !on_left && !on_right && (!left || index > l) && (!right || index < r);
      if (between) {
        const std::size_t size = json_size(*it);
        ++dropped;
        dropped_bytes += size;
        dropped_key = key;
        (*left_out_)[pointer(name)] += size;
        continue;
      }
      flush();
      json child = on_left || on_right
                       ? build(*it, depth + 1, on_left ? left : nullptr, on_right ? right : nullptr, front, back, name)
                       : *it;
      if (out.is_array()) out.push_back(std::move(child));
      else out[key] = std::move(child);
    }
    flush();
    return out;
  }

  static std::string pointer(const std::string& top) {
    std::string out = top.empty() ? "" : "/";
    for (char c : top) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out.push_back(c);
    }
    return out;
  }

  json cut_leaf(const json& value, std::size_t room, bool command, const std::string& top) {
    const std::size_t size = json_size(value);
    if (size <= room) return value;
    if (!value.is_string()) {
      (*left_out_)[pointer(top)] += size;
      return marker(size);
    }
    const std::string& text = value.get_ref<const std::string&>();
    const std::size_t allowance = room > 2 ? room - 2 : 0;
    CutText cut = command && stretches_ ? cut_command_with(text, *stretches_, allowance) : cut_text(text, allowance);
    (*left_out_)[pointer(top)] += cut.left_out;
    return std::move(cut.text);
  }

  const json& arguments_;
  const std::optional<std::string>& command_key_;
  CommandStretches* stretches_;
  std::map<std::string, std::uint64_t>* left_out_ = nullptr;
};

// A call entry of the request being shortened.
struct CallEntry {
  json* arguments = nullptr;
  std::string id;
  std::size_t size = 0;  // of its arguments
  std::optional<std::string> command_key;
  std::optional<CommandStretches> stretches;  // of its command, read once
};

// Fits what `render(bytes)` makes for a byte allowance within `budget`
// tokens: the allowance starts at four bytes a token (ordinary text takes
// about that; a run of one letter takes more, so it is shown in less than
// its budget) and shrinks by the ratio of the count to the budget, so that
// a rendering or two of what is kept, never of the whole, finds it. Gives
// the first that fits, or the last made.
template <typename Render>
json fit_tokens(std::size_t whole, std::uint64_t budget, Render render) {
  constexpr int kRatioRounds = 8;
  std::size_t allowance = std::min<std::size_t>(whole, budget * 4);
  json last;
  for (int round = 0; round < kRatioRounds + 24 && allowance > 0; ++round) {
    last = render(allowance);
    const std::uint64_t count = json_tokens_digits_apart_up_to(last, 4 * budget);
    if (count <= budget) break;
    const double shrink = round < kRatioRounds ? 0.95 * static_cast<double>(budget) / static_cast<double>(count) : 0.5;
    allowance = static_cast<std::size_t>(static_cast<double>(allowance) * std::min(shrink, 0.9));
  }
  return last;
}

}  // namespace

CutText cut_shell_command(std::string_view command, std::size_t allowance) {
  if (command.size() <= allowance) return {std::string(command), 0};
  CommandStretches stretches(command);
  return cut_command_with(command, stretches, allowance);
}

CutText cut_text(std::string_view text, std::size_t allowance) {
  if (text.size() <= allowance) return {std::string(text), 0};
  const std::size_t frame = marker_size(text.size()) + 2;
  if (allowance <= frame) return {marker(text.size()), text.size()};
  const std::size_t keep = allowance - frame;
  const std::size_t head_end = boundary_before(text, keep / 2);
  const std::size_t tail = std::max(head_end, boundary_after(text, text.size() - (keep - keep / 2)));
  CutText out;
  out.left_out = tail - head_end;
  out.text.reserve(allowance);
  out.text.append(text.substr(0, head_end));
  out.text += "\n" + marker(out.left_out) + "\n";
  out.text.append(text.substr(tail));
  return out;
}

std::vector<ArgumentLeftOut> shorten_calls(json& calls, std::uint64_t budget, const CommandKey& command_key) {
  if (!calls.is_array() || json_tokens_digits_apart_up_to(calls, budget) <= budget) return {};
  std::vector<CallEntry> entries;
  std::size_t others = json_size(calls);
  for (json& call : calls) {
    CallEntry entry;
    if (call.is_object() && call.contains("arguments")) {
      entry.arguments = &call["arguments"];
      entry.size = json_size(*entry.arguments);
      others -= std::min(others, entry.size);
      if (const auto id = call.find("id"); id != call.end() && id->is_string()) entry.id = id->get<std::string>();
      if (const auto tool = call.find("tool"); tool != call.end() && tool->is_string() && command_key)
        entry.command_key = command_key(tool->get<std::string>(), *entry.arguments);
    }
    entries.push_back(std::move(entry));
  }

  std::vector<std::map<std::string, std::uint64_t>> left_out(entries.size());
  json fitted = fit_tokens(others + [&] {
    std::size_t sum = 0;
    for (const CallEntry& e : entries) sum += e.size;
    return sum;
  }(), budget, [&](std::size_t allowance) {
    // The room for the arguments, shared so that the short ones stay whole
    // and the long ones have as much each.
    std::size_t room = allowance > others ? allowance - others : 0;
    std::vector<std::size_t> lengths;
    for (const CallEntry& e : entries)
      if (e.arguments) lengths.push_back(e.size);
    std::sort(lengths.begin(), lengths.end());
    std::size_t cap = std::numeric_limits<std::size_t>::max();
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      const std::size_t rest = lengths.size() - k;
      if (lengths[k] * rest > room) {
        cap = room / rest;
        break;
      }
      room -= lengths[k];
    }
    json view = json::array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      CallEntry& e = entries[i];
      left_out[i].clear();
      if (!calls[i].is_object()) {
        view.push_back(calls[i]);
        continue;
      }
      json entry = json::object();
      for (auto it = calls[i].begin(); it != calls[i].end(); ++it)
        if (it.key() != "arguments") entry[it.key()] = *it;
      if (e.arguments && e.size > cap) {
        if (e.command_key && !e.stretches)
          e.stretches.emplace(e.arguments->at(*e.command_key).get_ref<const std::string&>());
        entry["arguments"] =
            ArgumentsView(*e.arguments, e.command_key, e.stretches ? &*e.stretches : nullptr).render(cap, left_out[i]);
      } else if (e.arguments) {
        entry["arguments"] = *e.arguments;
      }
      view.push_back(std::move(entry));
    }
    return view;
  });
  calls = std::move(fitted);
  std::vector<ArgumentLeftOut> out;
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (const auto& [argument, bytes] : left_out[i])
      if (bytes > 0) out.push_back({entries[i].id, argument, bytes});
  return out;
}

std::optional<std::string> view_command_key(const std::string& tool, const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  for (const std::string& key : session::declared_command_keys(tool))
    if (const auto it = arguments.find(key); it != arguments.end() && it->is_string()) return key;
  if (const auto it = arguments.find("command"); it != arguments.end() && it->is_string()) return std::string("command");
  return std::nullopt;
}

std::vector<ArgumentLeftOut> shorten_calls(json& calls, std::uint64_t budget) {
  return shorten_calls(calls, budget, view_command_key);
}

json left_out_to_json(const std::vector<ArgumentLeftOut>& left_out) {
  json array = json::array();
  for (const ArgumentLeftOut& entry : left_out)
    array.push_back({{"argument", entry.argument}, {"bytes_left_out", entry.bytes}, {"call_id", entry.call_id}});
  return array;
}

std::string shorten_excerpt(std::string_view text, bool command, std::uint64_t tokens) {
  if (count_tokens_digits_apart_up_to(text, tokens) <= tokens) return std::string(text);
  std::optional<CommandStretches> stretches;
  if (command) stretches.emplace(text);
  json fitted = fit_tokens(text.size(), tokens, [&](std::size_t allowance) {
    return json(stretches ? cut_command_with(text, *stretches, allowance).text : cut_text(text, allowance).text);
  });
  return fitted.get<std::string>();
}

}  // namespace wendro::supervisor::authorizer
