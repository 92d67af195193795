#include "wendro/supervisor/authorizer/call_view.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "wendro/core/utf8.hpp"
#include "wendro/session/tool_map.hpp"
#include "wendro/supervisor/shell_words.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::supervisor::authorizer {

using nlohmann::json;
using namespace shell_words;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Scripts inside scripts deeper than this are kept whole: the model then
// sees more of the code, never less.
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
// The data of a shell command: the stretches a command works on rather than
// what runs. Everything else (command words, operators, redirections and
// their targets, the openers and closers of substitutions) is code.

struct Span {
  std::size_t begin, end;
};

class DataSpans {
 public:
  explicit DataSpans(std::string_view text) : text_(text) {}

  std::vector<Span> run() {
    commands(0, text_.size(), 0);
    return std::move(spans_);
  }

 private:
  // A here-document that the current line opened.
  struct Document {
    std::string delimiter;
    bool quoted = false;  // its body is not expanded
    bool script = false;  // a shell reads it
  };
  // The simple command being read.
  struct Command {
    bool named = false;  // its name, past its variables and wrappers, is read
    std::string wrapper;  // the wrapper whose options come now
    bool option_argument = false;
    bool duration = false;  // `timeout`'s duration comes next
    std::string name;
    bool script_next = false;  // the next word is a shell's script
  };
  // A substitution inside a word: its opener at `open`, its body
  // [body, body_end), and the end of its closer.
  struct Sub {
    std::size_t open, body, body_end, close;
  };
  struct Word {
    std::size_t end;
    std::vector<Sub> subs;
  };

  // The text up to `end`: what one scope (a substitution, a script) is
  // read within, so that no search runs past it.
  std::string_view upto(std::size_t end) const { return text_.substr(0, end); }

  void data(std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    if (!spans_.empty() && spans_.back().end == begin) spans_.back().end = end;
    else spans_.push_back({begin, end});
  }

  std::size_t line_end(std::size_t at, std::size_t end) const {
    const std::size_t feed = upto(end).find('\n', at);
    return feed == npos || feed > end ? end : feed;
  }

  // Where a substitution opened at `body` ends (past its closer), or none
  // when it does not close within `end`.
  std::optional<std::size_t> closing(std::size_t body, char closer, std::size_t end) const {
    const std::size_t at = find_substitution_end(upto(end), body, closer);
    if (at == npos || at >= end) return std::nullopt;
    return at;
  }

  void commands(std::size_t begin, std::size_t end, int depth) {
    Command command;
    std::vector<Document> pending;
    std::size_t at = begin;
    while (at < end) {
      const char c = text_[at];
      if (c == ' ' || c == '\t') {
        if (command.named) data(at, at + 1);
        ++at;
      } else if (c == '\\' && at + 1 < end && text_[at + 1] == '\n') {
        if (command.named) data(at, at + 2);
        at += 2;
      } else if (c == '\n') {
        at = documents(pending, at + 1, end, depth);
        pending.clear();
        command = {};
      } else if (c == '#') {
        const std::size_t stop = line_end(at, end);
        data(at, stop);
        at = stop;
      } else if (c == '&' && at + 1 < end && text_[at + 1] == '>') {
        at = redirection(at, end, command, pending, depth);
      } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
        ++at;
        command = {};
      } else if (redirects(at, end)) {
        at = redirection(at, end, command, pending, depth);
      } else {
        at = word(at, end, command, depth);
      }
    }
  }

  // Whether a redirection starts here: digits, then `<` or `>` that opens
  // no process substitution.
  bool redirects(std::size_t at, std::size_t end) const {
    std::size_t j = at;
    while (j < end && text_[j] >= '0' && text_[j] <= '9') ++j;
    if (j >= end || (text_[j] != '<' && text_[j] != '>')) return false;
    return !(j + 1 < end && text_[j + 1] == '(');
  }

  std::size_t redirection(std::size_t at, std::size_t end, Command& command, std::vector<Document>& pending,
                          int depth) {
    while (at < end && text_[at] >= '0' && text_[at] <= '9') ++at;
    const std::string_view rest = text_.substr(at, end - at);
    std::size_t length = 1;
    for (std::string_view op : {"&>>", "<<<", "<<-", "&>", "<<", "<>", "<&", ">>", ">|", ">&"})
      if (rest.starts_with(op)) {
        length = op.size();
        break;
      }
    const std::string_view op = rest.substr(0, length);
    at += length;
    while (at < end && (text_[at] == ' ' || text_[at] == '\t')) ++at;
    if (at >= end) return at;
    const char c = text_[at];
    if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>') return at;
    Word target = scan_word(at, end);
    const std::string_view raw = text_.substr(at, target.end - at);
    if (op == "<<" || op == "<<-") {
      std::string delimiter;
      for (char ch : raw)
        if (ch != '"' && ch != '\'' && ch != '\\') delimiter.push_back(ch);
      const bool quoted = delimiter.size() != raw.size();
      if (!delimiter.empty())
        pending.push_back({std::move(delimiter), quoted, command.named && listed(kShellNames, command.name)});
    } else if (op == "<<<") {
      if (command.named && listed(kShellNames, command.name)) script(at, target, depth);
      else argument(at, target, depth);
    }
    return target.end;
  }

  std::size_t word(std::size_t at, std::size_t end, Command& command, int depth) {
    Word w = scan_word(at, end);
    if (w.end == at) return at + 1;  // a character no word holds: code
    const std::string_view raw = text_.substr(at, w.end - at);
    if (!command.named) {
      if (command.option_argument) {
        command.option_argument = false;
        return w.end;
      }
      if (!command.wrapper.empty() && raw.size() > 1 && raw.front() == '-') {
        command.option_argument = wrapper_option_takes_argument(command.wrapper, raw);
        return w.end;
      }
      if (command.duration) {
        command.duration = false;
        return w.end;
      }
      if (is_assignment_word(raw)) {
        argument(at + raw.find('=') + 1, w, depth);
        return w.end;
      }
      const std::string name = plain_name(raw);
      static constexpr std::string_view kOpeners[] = {"if", "then", "else", "elif", "fi",   "do", "done",
                                                      "while", "until", "!",   "{",    "}",    "time"};
      if (std::find(std::begin(kOpeners), std::end(kOpeners), name) != std::end(kOpeners)) {
        command = {};
        return w.end;
      }
      if (listed(kCommandWrappers, name)) {
        command.wrapper = name;
        command.duration = name == "timeout";
        return w.end;
      }
      command.named = true;
      command.name = name;
      return w.end;
    }
    if (command.script_next || command.name == "eval") {
      command.script_next = false;
      script(at, w, depth);
      return w.end;
    }
    if (listed(kShellNames, command.name) && is_script_option(raw)) command.script_next = true;
    argument(at, w, depth);
    return w.end;
  }

  // A command's name without its quotes and escapes, after its last slash;
  // a word too long to be a name gives none.
  static std::string plain_name(std::string_view raw) {
    if (raw.size() > 256) return {};
    std::string plain;
    for (char c : raw)
      if (c != '"' && c != '\'' && c != '\\') plain.push_back(c);
    return std::string(after_last_slash(plain));
  }

  // A word the command works on, from `from`: data, but for the commands
  // its substitutions run.
  void argument(std::size_t from, const Word& w, int depth) {
    std::size_t cursor = from;
    for (const Sub& sub : w.subs) {
      if (sub.open < from) continue;
      data(cursor, sub.open);
      if (depth < kMaxNesting) commands(sub.body, sub.body_end, depth + 1);
      cursor = sub.close;
    }
    data(cursor, w.end);
  }

  // A word that a shell runs as its script: read as commands, inside its
  // quotes when it is one quoted string.
  void script(std::size_t at, const Word& w, int depth) {
    if (depth >= kMaxNesting) return;
    std::size_t begin = at, end = w.end;
    const char first = text_[at];
    if (end - begin >= 2 && (first == '\'' || first == '"') && text_[end - 1] == first) {
      ++begin;
      --end;
    }
    commands(begin, end, depth + 1);
  }

  Word scan_word(std::size_t at, std::size_t end) const {
    Word w;
    std::size_t i = at;
    auto substitution = [&](std::size_t open, std::size_t body, char closer) {
      const auto close = closing(body, closer, end);
      if (!close) return false;
      w.subs.push_back({open, body, *close, *close + 1});
      i = *close + 1;
      return true;
    };
    while (i < end) {
      const char c = text_[i];
      if (c == '<' || c == '>') {
        if (i + 1 < end && text_[i + 1] == '(') {
          if (!substitution(i, i + 2, ')')) i = end;
          continue;
        }
        break;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') break;
      if (c == '\\') {
        i = std::min(end, i + 2);
      } else if (c == '\'') {
        const std::size_t q = upto(end).find('\'', i + 1);
        i = q == npos || q >= end ? end : q + 1;
      } else if (c == '$' && i + 1 < end && text_[i + 1] == '\'') {
        i = ansi_quote_end(i + 2, end);
      } else if (c == '"') {
        i = double_quote_end(i + 1, end, w.subs);
      } else if (c == '`') {
        if (!substitution(i, i + 1, '`')) i = end;
      } else if (c == '$' && i + 1 < end && text_[i + 1] == '(') {
        if (i + 2 < end && text_[i + 2] == '(') {
          // Arithmetic: part of the word.
          const auto close = closing(i + 2, ')', end);
          i = close ? *close + 1 : end;
        } else if (!substitution(i, i + 2, ')')) {
          i = end;
        }
      } else if (c == '$' && i + 1 < end && text_[i + 1] == '{') {
        const std::size_t brace = upto(end).find('}', i + 2);
        i = brace == npos || brace >= end ? end : brace + 1;
      } else {
        ++i;
      }
    }
    w.end = std::min(i, end);
    return w;
  }

  std::size_t ansi_quote_end(std::size_t i, std::size_t end) const {
    while (i < end) {
      if (text_[i] == '\\') i += 2;
      else if (text_[i] == '\'') return i + 1;
      else ++i;
    }
    return end;
  }

  // Past the closing quotation mark of a double-quoted string whose text
  // starts at `i`; its command substitutions are noted.
  std::size_t double_quote_end(std::size_t i, std::size_t end, std::vector<Sub>& subs) const {
    while (i < end) {
      const char c = text_[i];
      if (c == '\\') {
        i += 2;
      } else if (c == '"') {
        return i + 1;
      } else if (c == '`' || (c == '$' && i + 1 < end && text_[i + 1] == '(')) {
        const std::size_t body = c == '`' ? i + 1 : i + 2;
        const auto close = closing(body, c == '`' ? '`' : ')', end);
        if (!close) return end;
        if (!(c == '$' && body < end && text_[body] == '(')) subs.push_back({i, body, *close, *close + 1});
        i = *close + 1;
      } else {
        ++i;
      }
    }
    return end;
  }

  // The bodies of the here-documents a line opened, from `at`: data, but
  // for the commands a shell reads in them and the substitutions of an
  // unquoted one. Gives where the line after the last one starts.
  std::size_t documents(const std::vector<Document>& pending, std::size_t at, std::size_t end, int depth) {
    for (const Document& document : pending) {
      const std::size_t body = at;
      std::size_t body_end = end;
      while (at < end) {
        const std::size_t stop = line_end(at, end);
        const std::size_t line = at;
        at = stop < end ? stop + 1 : end;
        if (utf8::trim_space(text_.substr(line, stop - line)) == document.delimiter) {
          body_end = line;
          break;
        }
      }
      if (document.script && depth < kMaxNesting) {
        commands(body, body_end, depth + 1);
      } else if (document.quoted) {
        data(body, body_end);
      } else {
        Word w{body_end, {}};
        for (std::size_t i = body; i < body_end;) {
          const char c = text_[i];
          if (c == '\\') {
            i += 2;
            continue;
          }
          if (c == '`' || (c == '$' && i + 1 < body_end && text_[i + 1] == '(' &&
                           !(i + 2 < body_end && text_[i + 2] == '('))) {
            const std::size_t opened = c == '`' ? i + 1 : i + 2;
            const auto close = closing(opened, c == '`' ? '`' : ')', body_end);
            if (!close) break;
            w.subs.push_back({i, opened, *close, *close + 1});
            i = *close + 1;
            continue;
          }
          ++i;
        }
        argument(body, w, depth);
      }
    }
    return at;
  }

  std::string_view text_;
  std::vector<Span> spans_;
};

// The command with each stretch of data longer than `cap` bytes (and the
// marker that stands for the rest) cut to its head and tail.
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

CutText cut_command_with(std::string_view text, const std::vector<Span>& spans, std::size_t allowance) {
  if (text.size() <= allowance) return {std::string(text), 0};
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
  if (shown(0) > allowance) return render_ends(text, spans, allowance);
  std::size_t lo = 0, hi = text.size();  // shown(lo) fits
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (shown(mid) <= allowance) lo = mid;
    else hi = mid - 1;
  }
  return render_cut(text, spans, lo);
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
  ArgumentsView(const json& arguments, const std::optional<std::string>& command_key, const std::vector<Span>* spans)
      : arguments_(arguments), command_key_(command_key), spans_(spans) {}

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
    CutText cut = command && spans_ ? cut_command_with(text, *spans_, allowance) : cut_text(text, allowance);
    (*left_out_)[pointer(top)] += cut.left_out;
    return std::move(cut.text);
  }

  const json& arguments_;
  const std::optional<std::string>& command_key_;
  const std::vector<Span>* spans_;
  std::map<std::string, std::uint64_t>* left_out_ = nullptr;
};

// A call entry of the request being shortened.
struct CallEntry {
  json* arguments = nullptr;
  std::string id;
  std::size_t size = 0;  // of its arguments
  std::optional<std::string> command_key;
  std::optional<std::vector<Span>> spans;  // of its command, read once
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
  return cut_command_with(command, DataSpans(command).run(), allowance);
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
        if (e.command_key && !e.spans)
          e.spans = DataSpans(e.arguments->at(*e.command_key).get_ref<const std::string&>()).run();
        entry["arguments"] =
            ArgumentsView(*e.arguments, e.command_key, e.spans ? &*e.spans : nullptr).render(cap, left_out[i]);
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

std::vector<ArgumentLeftOut> shorten_calls(json& calls, std::uint64_t budget) {
  return shorten_calls(calls, budget, [](const std::string& tool, const json& arguments) {
    return session::command_argument_key(tool, arguments);
  });
}

json left_out_to_json(const std::vector<ArgumentLeftOut>& left_out) {
  json array = json::array();
  for (const ArgumentLeftOut& entry : left_out)
    array.push_back({{"argument", entry.argument}, {"bytes_left_out", entry.bytes}, {"call_id", entry.call_id}});
  return array;
}

std::string shorten_excerpt(std::string_view text, bool command, std::uint64_t tokens) {
  if (count_tokens_digits_apart_up_to(text, tokens) <= tokens) return std::string(text);
  const std::optional<std::vector<Span>> spans =
      command ? std::optional<std::vector<Span>>(DataSpans(text).run()) : std::nullopt;
  json fitted = fit_tokens(text.size(), tokens, [&](std::size_t allowance) {
    return json(spans ? cut_command_with(text, *spans, allowance).text : cut_text(text, allowance).text);
  });
  return fitted.get<std::string>();
}

}  // namespace wendro::supervisor::authorizer
