#include "wendro/supervisor/authorizer/call_view.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "wendro/core/utf8.hpp"
#include "wendro/session/tool_map.hpp"
#include "wendro/supervisor/authorizer/shell_reader.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::supervisor::authorizer {

using nlohmann::json;

namespace {

std::string marker(std::size_t bytes) { return "[... " + std::to_string(bytes) + " bytes left out ...]"; }
constexpr std::size_t digits(std::uint64_t n) {
  std::size_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}
// The most a marker for a stretch of up to `bytes` bytes takes.
constexpr std::size_t marker_size(std::size_t bytes) { return 25 + digits(bytes); }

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
// Then the long runs of what decodes to plain characters, spelt with
// quotes or escapes (shell_reader.hpp): cut between their pieces, where
// the quoting is what it was where the cut starts, so that a word spelt
// `'a''a'…` or `$'\x61\x61…'` is cut as the same word in plain letters.
//
// Then, for a command whose short words alone pass the room, its data
// (shell_reader.hpp): the stretches a command works on rather than what
// runs, what runs being read by the shell's grammar wherever it stands.

static_assert(kLongRun > marker_size(kLongRun) && kLongRun - 1 <= marker_size(kLongRun - 1),
              "a run is cut when it is longer than the mark that stands for it");

// A stretch that may be cut: anywhere inside it (data, or a run of plain
// characters), or only where its reading lets it: a letterless run, or a
// piece of a spelt run (`index`, its place among them).
struct Stretch {
  enum Kind : std::uint8_t { anywhere, letterless, spelt };
  std::size_t begin = 0, end = 0;
  std::uint32_t index = 0;
  Kind kind = anywhere;
};

// The long plain runs and the letterless runs, in order.
std::vector<Stretch> long_runs(const std::vector<Span>& plain, const LetterlessRuns& letterless) {
  std::vector<Stretch> runs;
  runs.reserve(plain.size() + letterless.runs().size());
  const std::vector<Span>& others = letterless.runs();
  std::size_t next = 0;
  // The letterless runs that begin before `limit`.
  auto letterless_before = [&](std::size_t limit) {
    for (; next < others.size() && others[next].begin < limit; ++next)
      runs.push_back({others[next].begin, others[next].end, static_cast<std::uint32_t>(next), Stretch::letterless});
  };
  for (const Span& run : plain) {
    letterless_before(run.begin);
    runs.push_back({run.begin, run.end});
  }
  letterless_before(std::string_view::npos);
  return runs;
}

// Whether a value is a command given as a list of words.
bool word_list(const json& value) {
  return value.is_array() && !value.empty() &&
         std::all_of(value.begin(), value.end(), [](const json& word) { return word.is_string(); });
}

// Stretches in order, those that overlap or touch joined into one that may
// be cut anywhere (a run within data is data).
void push_joined(std::vector<Stretch>& stretches, const Stretch& stretch) {
  if (stretch.begin >= stretch.end) return;
  if (!stretches.empty() && stretch.begin <= stretches.back().end) {
    Stretch& last = stretches.back();
    last.kind = Stretch::anywhere;
    last.end = std::max(last.end, stretch.end);
  } else {
    stretches.push_back(stretch);
  }
}

// A command's stretches that may be cut, found once: its long plain runs,
// and (read only when they are needed) its spelt runs, and its data with
// both. A command given as a list of words is one text, its words one byte
// apart, each word read as it is given.
class CommandStretches {
 public:
  explicit CommandStretches(std::string_view text) : view_(text) {}
  explicit CommandStretches(const json& words) : list_(true) {
    for (const json& word : words) {
      if (!words_.empty()) joined_.push_back(' ');
      const std::string& text = word.get_ref<const std::string&>();
      words_.push_back({joined_.size(), joined_.size() + text.size()});
      joined_ += text;
    }
  }

  std::string_view text() const { return list_ ? std::string_view(joined_) : view_; }
  bool list() const { return list_; }
  const std::vector<Span>& words() const { return words_; }
  // Where a stretch that may be cut only where its reading lets it is cut,
  // about `head` and `tail` of it kept.
  Span cut(const Stretch& stretch, std::size_t head, std::size_t tail) const {
    if (stretch.kind == Stretch::letterless) return letterless_.cut(stretch.index, head, tail);
    return pieces_->cut(stretch.index, head, tail);
  }

  // The stretches of each stage: the long runs; those and the pieces of the
  // spelt runs (what a piece takes in of a long run is the piece's, and a
  // letterless run that meets a piece is left to it whole); the data with
  // both. Each is found when it is first needed; a stage whose code alone
  // passed an allowance passes every smaller one, and once a later stage is
  // found, its stretches are let go (found again should a larger allowance
  // come).
  static constexpr int kStages = 3;
  const std::vector<Stretch>& stage(int k) {
    if (!found_[k]) {
      if (k == 0) find_runs();
      else if (k == 1) find_spelt();
      else find_data();
      found_[k] = true;
      for (int earlier = 0; earlier < k; ++earlier)
        if (passed_[earlier] > 0 && found_[earlier]) {
          std::vector<Stretch>().swap(stages_[earlier]);
          found_[earlier] = false;
        }
    }
    return stages_[k];
  }
  bool passes(int k, std::size_t allowance) const { return allowance <= passed_[k]; }
  void passed(int k, std::size_t allowance) { passed_[k] = std::max(passed_[k], allowance); }

 private:
  void find_runs() {
    std::vector<Span> plain;
    letterless_ = LetterlessRuns(text(), &plain);
    stages_[0] = long_runs(plain, letterless_);
  }

  void find_spelt() {
    if (!pieces_) {
      ShellReading reading = list_ ? read_word_list(joined_, words_) : read_shell(view_);
      pieces_.emplace(text(), reading.runs);
      data_ = std::move(reading.data);
    }
    const std::vector<Stretch>& runs = stage(0);
    const std::vector<Span>& pieces = pieces_->pieces();
    std::vector<Stretch>& spelt = stages_[1];
    spelt.reserve(runs.size() + pieces.size());
    std::size_t p = 0, covered = 0;  // (the end of the last piece)
    auto piece = [&] {
      spelt.push_back({pieces[p].begin, pieces[p].end, static_cast<std::uint32_t>(p), Stretch::spelt});
      covered = pieces[p++].end;
    };
    for (const Stretch& run : runs) {
      while (p < pieces.size() && pieces[p].end <= run.begin) piece();
      // The run's bytes that no piece holds, in order with the pieces.
      const bool meets = run.kind == Stretch::letterless &&
                         ((p < pieces.size() && pieces[p].begin < run.end) || covered > run.begin);
      std::size_t from = std::max(run.begin, covered);
      while (p < pieces.size() && pieces[p].begin < run.end) {
        if (!meets && pieces[p].begin >= kLongRun + from) spelt.push_back({from, pieces[p].begin});
        piece();
        from = std::max(from, covered);
      }
      if (meets) continue;
      if (run.kind == Stretch::letterless) spelt.push_back(run);
      else if (run.end >= from + kLongRun) spelt.push_back({from, run.end});
    }
    while (p < pieces.size()) piece();
  }

  void find_data() {
    const std::vector<Stretch>& spelt = stage(1);
    std::vector<Stretch>& joined = stages_[2];
    joined.reserve(data_.size() + spelt.size());
    std::size_t d = 0;
    for (const Stretch& run : spelt) {
      while (d < data_.size() && data_[d].begin <= run.begin) push_joined(joined, {data_[d].begin, data_[d].end}), ++d;
      push_joined(joined, run);
    }
    for (; d < data_.size(); ++d) push_joined(joined, {data_[d].begin, data_[d].end});
    std::vector<Span>().swap(data_);
  }

  bool list_ = false;
  std::string_view view_;
  std::string joined_;
  std::vector<Span> words_;
  LetterlessRuns letterless_{std::string_view()};
  std::optional<SpeltPieces> pieces_;
  std::vector<Span> data_;  // (until the third stage is found)
  std::vector<Stretch> stages_[kStages];
  bool found_[kStages] = {};
  std::size_t passed_[kStages] = {};  // the largest allowance each stage was found to pass
};

// What a cut command is written into: a text, each stretch left out
// standing as its marker.
class TextOut {
 public:
  explicit TextOut(std::string_view text) : text_(text) {}
  void copy(std::size_t begin, std::size_t end) { out_.text.append(text_.substr(begin, end - begin)); }
  void cut(std::size_t begin, std::size_t end) {
    out_.text += marker(end - begin);
    out_.left_out += end - begin;
  }
  CutText take() { return std::move(out_); }

 private:
  std::string_view text_;
  CutText out_;
};

// The same for a list of words: a stretch left out that takes in the byte
// between two words joins them, its marker between what is kept of them;
// the bytes left out are the words' own.
class WordsOut {
 public:
  WordsOut(std::string_view text, const std::vector<Span>& words) : text_(text) {
    for (std::size_t k = 0; k + 1 < words.size(); ++k) gaps_.push_back(words[k].end);
  }
  void copy(std::size_t begin, std::size_t end) {
    auto gap = std::lower_bound(gaps_.begin(), gaps_.end(), begin);
    for (; gap != gaps_.end() && *gap < end; ++gap) {
      word_.append(text_.substr(begin, *gap - begin));
      words_.push_back(std::move(word_));
      word_.clear();
      begin = *gap + 1;
    }
    word_.append(text_.substr(begin, end - begin));
  }
  void cut(std::size_t begin, std::size_t end) {
    const auto gaps = std::lower_bound(gaps_.begin(), gaps_.end(), end) - std::lower_bound(gaps_.begin(), gaps_.end(), begin);
    const std::size_t bytes = end - begin - static_cast<std::size_t>(gaps);
    word_ += marker(bytes);
    left_out_ += bytes;
  }
  json take() {
    words_.push_back(std::move(word_));
    return json(std::move(words_));
  }
  std::size_t left_out() const { return left_out_; }

 private:
  std::string_view text_;
  std::vector<std::size_t> gaps_;
  std::vector<std::string> words_;
  std::string word_;
  std::size_t left_out_ = 0;
};

// The command with each stretch longer than `cap` bytes (and the marker
// that stands for the rest) cut to its head and tail; a piece of a spelt
// run where its pieces part nearest to those.
template <typename Out>
void render_cut(const CommandStretches& stretches, const std::vector<Stretch>& spans, std::size_t cap, Out& out) {
  const std::string_view text = stretches.text();
  std::size_t cursor = 0;
  for (const Stretch& span : spans) {
    out.copy(cursor, span.begin);
    const std::size_t length = span.end - span.begin;
    Span cut{span.end, span.end};
    if (length > cap + marker_size(length)) {
      if (span.kind == Stretch::anywhere) {
        const std::size_t head_end = boundary_before(text, span.begin + cap / 2);
        cut = {head_end, std::max(head_end, boundary_after(text, span.end - (cap - cap / 2)))};
      } else {
        cut = stretches.cut(span, cap / 2, cap - cap / 2);
      }
    }
    if (cut.end > cut.begin) {
      out.copy(span.begin, cut.begin);
      out.cut(cut.begin, cut.end);
      out.copy(cut.end, span.end);
    } else {
      out.copy(span.begin, span.end);
    }
    cursor = span.end;
  }
  out.copy(cursor, text.size());
}

// A command whose code alone passes the allowance: each long stretch of
// data stands as its marker, and of what that leaves, the head and the tail
// are kept, their middle left out as one stretch, marked where it was.
template <typename Out>
void render_ends(std::string_view text, const std::vector<Stretch>& spans, std::size_t allowance, Out& out) {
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
  auto append = [&](const Piece& p) {
    const std::size_t length = p.end - p.begin;
    if (p.data && length > marker_size(length)) out.cut(p.begin, p.end);
    else out.copy(p.begin, p.end);
  };
  for (const Piece& p : head) append(p);
  out.cut(head_end, tail_start);
  for (const Piece& p : tail)
    if (p.begin >= tail_start) append(p);
}

// The cap at which the long stretches fit the allowance, as much of each
// kept as the room allows; none when what is not cut passes the room.
std::optional<std::size_t> cap_within(std::size_t size, const std::vector<Stretch>& spans, std::size_t allowance) {
  // What the code takes, the short stretches of data (never cut: a marker
  // takes as much), and the long ones.
  std::size_t fixed = size;
  for (const Stretch& span : spans) {
    const std::size_t length = span.end - span.begin;
    if (length > marker_size(length)) fixed -= length;
  }
  // The bytes shown when each long stretch keeps at most `cap` of its own.
  auto shown = [&](std::size_t cap) {
    std::size_t total = fixed;
    for (const Stretch& span : spans) {
      const std::size_t length = span.end - span.begin;
      if (length > marker_size(length)) total += length <= cap + marker_size(length) ? length : cap + marker_size(length);
    }
    return total;
  };
  if (shown(0) > allowance) return std::nullopt;
  std::size_t lo = 0, hi = size;  // shown(lo) fits
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (shown(mid) <= allowance) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// A command within `allowance`: whole when it fits; else its long plain
// runs cut while the rest fits; else those and its spelt runs; else its
// data with both; else its head and tail.
template <typename Out>
void cut_command_into(CommandStretches& stretches, std::size_t allowance, Out& out) {
  const std::string_view text = stretches.text();
  if (text.size() <= allowance) return out.copy(0, text.size());
  for (int stage = 0; stage < CommandStretches::kStages; ++stage) {
    if (stretches.passes(stage, allowance)) continue;
    const std::vector<Stretch>& spans = stretches.stage(stage);
    if (const auto cap = cap_within(text.size(), spans, allowance)) return render_cut(stretches, spans, *cap, out);
    stretches.passed(stage, allowance);
  }
  render_ends(text, stretches.stage(CommandStretches::kStages - 1), allowance, out);
}

CutText cut_command_with(CommandStretches& stretches, std::size_t allowance) {
  TextOut out(stretches.text());
  cut_command_into(stretches, allowance, out);
  return out.take();
}

// ---------------------------------------------------------------------------
// A call's arguments shown as one text.

std::size_t json_size(const json& value);

// A command given as a list of words within about `room` bytes of JSON:
// its text cut as one command's, then split into its words again. The
// quotes and commas of the words kept take their room too.
json cut_words(CommandStretches& stretches, std::size_t room, std::size_t& left_out) {
  const std::size_t overhead = 3 * stretches.words().size() + 2;
  std::size_t allowance = room > 2 * overhead ? room - overhead : room / 2;
  json words;
  for (int round = 0; round < 4; ++round) {
    WordsOut out(stretches.text(), stretches.words());
    cut_command_into(stretches, allowance, out);
    left_out = out.left_out();
    words = out.take();
    const std::size_t size = json_size(words);
    if (size <= room || allowance == 0) break;
    allowance = allowance > size - room ? allowance - (size - room) : 0;
  }
  return words;
}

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
// The top-level member `whole_key` (a command given as a list of words) is
// one leaf.
bool take(const json& value, bool forward, std::size_t& room, std::vector<std::size_t>& path,
          const std::string* whole_key = nullptr) {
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
    if (whole_key && value.is_object() && child.key() == *whole_key) {
      const std::size_t size = json_size(*child);
      if (size > room) return false;
      room -= size;
    } else if (!take(*child, forward, room, path)) {
      return false;
    }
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
    const std::string* list = stretches_ && stretches_->list() && command_key_ ? &*command_key_ : nullptr;
    if (take(arguments_, true, front, left, list)) return arguments_;
    take(arguments_, false, back, right, list);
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
    const bool command = depth == 1 && command_key_ && top == *command_key_;
    if (at_left || at_right || !container(value) || (command && stretches_ && stretches_->list())) {
      const std::size_t room = (at_left ? front : 0) + (at_right ? back : 0);
      return cut_leaf(value, room, command, top);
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
    if (command && stretches_ && stretches_->list()) {
      std::size_t left_out = 0;
      json words = cut_words(*stretches_, room, left_out);
      (*left_out_)[pointer(top)] += left_out;
      return words;
    }
    if (!value.is_string()) {
      (*left_out_)[pointer(top)] += size;
      return marker(size);
    }
    const std::string& text = value.get_ref<const std::string&>();
    const std::size_t allowance = room > 2 ? room - 2 : 0;
    CutText cut = command && stretches_ ? cut_command_with(*stretches_, allowance) : cut_text(text, allowance);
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
  return cut_command_with(stretches, allowance);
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
        if (e.command_key && !e.stretches) {
          const json& command = e.arguments->at(*e.command_key);
          if (command.is_string()) e.stretches.emplace(std::string_view(command.get_ref<const std::string&>()));
          else e.stretches.emplace(command);
        }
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
  auto command = [&](const std::string& key) {
    const auto it = arguments.find(key);
    return it != arguments.end() && (it->is_string() || word_list(*it));
  };
  for (const std::string& key : session::declared_command_keys(tool))
    if (command(key)) return key;
  if (command("command")) return std::string("command");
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
  if (command) stretches.emplace(std::string_view(text));
  json fitted = fit_tokens(text.size(), tokens, [&](std::size_t allowance) {
    return json(stretches ? cut_command_with(*stretches, allowance).text : cut_text(text, allowance).text);
  });
  return fitted.get<std::string>();
}

std::string shorten_words_excerpt(const json& words, std::uint64_t tokens) {
  if (!word_list(words)) return shorten_excerpt(words.dump(), false, tokens);
  if (json_tokens_digits_apart_up_to(words, tokens) <= tokens) return words.dump();
  CommandStretches stretches(words);
  std::size_t left_out = 0;
  return fit_tokens(json_size(words), tokens, [&](std::size_t allowance) { return cut_words(stretches, allowance, left_out); })
      .dump();
}

}  // namespace wendro::supervisor::authorizer
