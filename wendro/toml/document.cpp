/*
 * Turns TOML text into a tree of Values that remembers where each part stood in the source, so the
 * text can later be edited at known offsets. Document::parse moves the text into the Document and
 * runs a Parser over a view of it; one cursor goes forward through the text while tables are added
 * to the root. A grammar error is thrown as a Failure with a byte offset, which parse turns into a
 * line and column. Spans and insertion points are byte offsets into the stored text, so they hold
 * only while that text is unchanged. The lookups, integer conversions and date-time printing work
 * on the finished values.
 */
#include "wendro/toml/document.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "wendro/core/utf8.hpp"
#include "wendro/toml/edit.hpp"

namespace wendro::toml {

// Lines are counted by line feeds, and the column is a 1-based count of bytes, not characters. In
// "a\nbc" offset 3 lies in the line that starts at 2, so its column is 3 - 2 + 1 = 2. An offset
// past the end is taken as the end, which lets an error at the end of the text be reported.
Position position_of(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start + 1;
  return p;
}

Integer Integer::of(std::int64_t value) {
  Integer out;
  out.negative = value < 0;
  // Two's complement negation in 128 bits keeps INT64_MIN exact.
  out.magnitude = out.negative ? static_cast<unsigned __int128>(-static_cast<__int128>(value))
                               : static_cast<unsigned __int128>(value);
  return out;
}

Integer Integer::of_unsigned(std::uint64_t value) {
  Integer out;
  out.magnitude = value;
  return out;
}

// The negative side reaches one further than the positive one: magnitude 9223372036854775808 gives
// INT64_MIN with the sign set and nullopt without it. The negation is done in 128 bits because
// that magnitude has no positive counterpart in 64.
std::optional<std::int64_t> Integer::as_i64() const {
  constexpr unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX);
  if (!negative) {
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit + 1) return std::nullopt;
  return static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
}

std::optional<std::uint64_t> Integer::as_u64() const {
  // A zero with the sign set still converts, since its value is 0; other negative values have no
  // unsigned form.
  if (negative && magnitude != 0) return std::nullopt;
  if (magnitude > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(magnitude);
}

// Negative values pass without a look at their magnitude. This relies on the ways they are made
// here: Integer::of starts from 64 bits, and the parser's integer_of refuses negative magnitudes
// above 2^127.
bool Integer::fits_i128() const {
  constexpr unsigned __int128 i128_max = (static_cast<unsigned __int128>(1) << 127) - 1;
  return negative || magnitude <= i128_max;
}

// Digits are produced from the lowest up and then written out backwards. The largest magnitude,
// 2^128 - 1, has 39 digits, so the buffer of 48 is enough. Zero returns early because the loop
// would give no digits for it.
std::string Integer::to_string() const {
  if (magnitude == 0) return "0";
  char digits[48];
  std::size_t n = 0;
  unsigned __int128 m = magnitude;
  while (m != 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  }
  std::string out;
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

const Entry* Value::find_entry(std::string_view key) const {
  // The index is used only when it covers as many keys as there are entries. Small tables have
  // none, and a table whose entries grew without it falls back to the scan instead of missing
  // keys.
  if (!key_index.empty() && key_index.size() == entries.size()) {
    auto it = key_index.find(key);
    return it == key_index.end() ? nullptr : &entries[it->second];
  }
  for (const Entry& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

const Value* Value::find(std::string_view key) const {
  const Entry* e = find_entry(key);
  return e ? &e->value : nullptr;
}

// The first line feed decides for the whole document, even when later lines end differently. A
// text without a line feed gets "\n".
std::string_view Document::line_break() const {
  std::size_t lf = text_.find('\n');
  if (lf != std::string::npos && lf > 0 && text_[lf - 1] == '\r') return "\r\n";
  return "\n";
}

// The parts printed follow the has_ flags, not the kind. A time without a date therefore has no
// leading 'T', and an offset of zero prints as 'Z' however it was written in the source.
std::string datetime_text(const DateTime& v, Kind kind) {
  std::string out;
  if (v.has_date) out += fmt::format("{:04}-{:02}-{:02}", v.year, v.month, v.day);
  if (v.has_time) {
    if (v.has_date) out.push_back('T');
    out += fmt::format("{:02}:{:02}:{:02}", v.hour, v.minute, v.second);
    if (v.nanosecond != 0) {
      // Nine padded digits keep the zeros after the decimal point: 1000 ns becomes "000001000"
      // and, once the trailing zeros are cut, ".000001". The caller's check for non-zero means at
      // least one digit remains.
      std::string frac = fmt::format("{:09}", v.nanosecond);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  }
  if (v.has_offset) {
    if (v.offset_minutes == 0) {
      out.push_back('Z');
    } else {
      // The sign is taken off before dividing, because -90 / 60 and -90 % 60 are both negative and
      // would print a second minus sign. With 90 the result is "-01:30".
      int m = v.offset_minutes < 0 ? -v.offset_minutes : v.offset_minutes;
      out += fmt::format("{}{:02}:{:02}", v.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
    }
  }
  (void)kind;
  return out;
}

namespace {

// Bounds the recursion of parse_value through array and inline_table, and with it the stack used.
// A top-level value with a simple key has depth 0, and depth 128 is still accepted.
constexpr int kMaxDepth = 128;
// Headers build nested tables without going through parse_value, so their depth needs its own
// limit. The count is tested before a part is read: 128 parts pass and the 129th fails.
constexpr std::size_t kMaxKeyParts = 128;
// A table gets an index of its keys once it holds this many.
constexpr std::size_t kIndexFrom = 16;

// std::vector copies elements on growth when their move constructor may throw. For a Value that
// would mean copying a whole subtree each time its parent's entries are reallocated.
static_assert(std::is_nothrow_move_constructible_v<Value>, "growing a table must move its entries, not copy them");

// Thrown by fail_at and caught in Document::parse. It carries the raw offset, so the line and
// column are worked out just once, when an error is reported.
struct Failure {
  std::size_t offset;
  std::string message;
};

// The text is the key after quotes and escapes are resolved, while the span covers its spelling in
// the source, quotes included.
struct KeyPart {
  std::string text;
  Span span;
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts. integer_of uses it for all four bases, as the smaller
// digit sets are part of the hexadecimal one.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string path_text(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& k : path) {
    if (!out.empty()) out.push_back('.');
    out += render_key(k);
  }
  return out;
}

// A recursive-descent parser with a single cursor, i_. A parsing method starts with the cursor on
// the first character of its construct and leaves it just after the last. Errors throw, so there
// is no recovery, and a half-built tree is dropped by Document::parse. The parser holds a view, so
// the text must outlive it and stay unchanged.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  void run(Value& root) {
    // Checked once before anything else, so the string and comment readers can pass bytes from
    // 0x80 up without looking at them again.
    if (std::size_t bad = utf8::valid_prefix(s_); bad != s_.size()) fail_at(bad, "the text is not valid UTF-8");
    // A byte order mark is stepped over, not removed. Offsets still count from the true start of
    // the text.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    root = Value{};
    root.kind = Kind::table;
    root.form = TableForm::root;
    root.span = Span{0, s_.size()};
    // Points into the tree and stays usable because the entries and items that hold it grow only
    // inside header, whose result replaces it, or below it by key-value pairs.
    Value* section = &root;
    std::vector<std::string> section_path;
    bool root_has_keys = false;
    bool seen_header = false;
    while (true) {
      std::size_t line_start = i_;
      skip_ws();
      if (at_end()) break;
      char c = s_[i_];
      if (c == '#') {
        skip_comment();
        end_line("a comment");
        continue;
      }
      if (c == '\n' || c == '\r') {
        end_line("a blank line");
        continue;
      }
      if (c == '[') {
        // A new root key has to come before the first header, or it would belong to that header's
        // table. For "# note\n[a]\n" the header line starts at byte 7, so that becomes the root's
        // insertion point. If the root already has keys, the place after the last of them is kept.
        if (!seen_header && !root_has_keys) root.insert_at = line_start;
        seen_header = true;
        section = header(root, section_path);
        continue;
      }
      std::vector<Value*> touched;
      key_value(*section, section_path, 0, &touched);
      skip_ws();
      if (!at_end() && s_[i_] == '#') skip_comment();
      end_line("a key-value pair");
      // Set after end_line, so the point lies past the comment and line break of the pair and a
      // new line can start there. The dotted tables the key went through get the same point,
      // because their next key belongs beside this one.
      section->insert_at = i_;
      for (Value* t : touched) t->insert_at = i_;
      if (section == &root) root_has_keys = true;
    }
    // With neither keys nor headers, for example in a text of comments, new keys go at the end.
    if (!seen_header && !root_has_keys) root.insert_at = s_.size();
  }

  // Being noreturn, it lets value-returning methods such as descend end in a failure without a
  // return statement.
  [[noreturn]] void fail_at(std::size_t offset, std::string message) {
    throw Failure{offset, std::move(message)};
  }
  [[noreturn]] void fail(std::string message) { fail_at(i_, std::move(message)); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  // Gives '\0' past the end, so callers can compare without a bounds check. A NUL byte in the text
  // looks the same, which is why the loops ask at_end() where the difference matters.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool starts(std::string_view what) const { return s_.substr(i_, what.size()) == what; }

  void skip_ws() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  void skip_comment() {
    ++i_;  // '#'
    while (!at_end()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\n') return;
      // The line break is left for the caller, since end_line and skip_blank_space treat it
      // differently. A carriage return without a line feed falls through to the control character
      // test and is refused.
      if (c == '\r' && peek(1) == '\n') return;
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        fail(fmt::format("control character U+{:04X} is not allowed in a comment", c));
      }
      ++i_;
    }
  }

  // Expects the end of a line (after whitespace already skipped by the caller,
  // or not): a line feed, a carriage return and line feed, or the end.
  void end_line(std::string_view after) {
    skip_ws();
    // The end of the text counts as a line end, so the last line needs no line break.
    if (at_end()) return;
    if (s_[i_] == '\n') {
      ++i_;
      return;
    }
    if (s_[i_] == '\r' && peek(1) == '\n') {
      i_ += 2;
      return;
    }
    if (s_[i_] == '\r') fail("a carriage return must be followed by a line feed");
    fail(fmt::format("expected a line break after {}", after));
  }

  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

  void skip_blank_space() {  // whitespace, comments and line breaks inside arrays
    while (!at_end()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n') {
        ++i_;
      } else if (c == '\r') {
        if (peek(1) != '\n') fail("a carriage return must be followed by a line feed");
        i_ += 2;
      } else if (c == '#') {
        skip_comment();
      } else {
        return;
      }
    }
  }

  // ---- keys --------------------------------------------------------------

  std::vector<KeyPart> key() {
    std::vector<KeyPart> parts;
    while (true) {
      if (parts.size() == kMaxKeyParts) fail("keys are nested too deeply");
      parts.push_back(simple_key());
      // Blanks are allowed on both sides of a dot. They are also skipped after the last part,
      // which leaves the cursor right on the '=' or ']' the callers test for.
      skip_ws();
      if (peek() != '.') break;
      ++i_;
      skip_ws();
    }
    return parts;
  }

  KeyPart simple_key() {
    std::size_t start = i_;
    char c = peek();
    KeyPart part;
    if (c == '"') {
      // Without this test the first two quotes would read as an empty key, and the error would be
      // about the third quote instead.
      if (starts("\"\"\"")) fail("a multi-line string cannot be a key");
      part.text = basic_string();
    } else if (c == '\'') {
      if (starts("'''")) fail("a multi-line string cannot be a key");
      part.text = literal_string();
    } else {
      while (!at_end() && is_bare_key_char(s_[i_])) ++i_;
      if (i_ == start) fail("expected a key");
      part.text = std::string(s_.substr(start, i_ - start));
    }
    part.span = Span{start, i_};
    return part;
  }

  // ---- tables ------------------------------------------------------------

  static Entry* find_mut(Value& table, std::string_view key) {
    return const_cast<Entry*>(std::as_const(table).find_entry(key));
  }

  // Appends an entry (its key not yet in the table) and gives it back.
  static Entry& add_entry(Value& table, Entry entry) {
    // Growing the vector may move the sibling entries, so pointers to values in this same table
    // must not be kept across the call. Pointers into deeper tables survive, because a moved
    // vector keeps its buffer.
    table.entries.push_back(std::move(entry));
    const std::size_t n = table.entries.size();
    // At the 16th entry all keys so far are indexed; from the 17th on each is added as it comes.
    // The stored positions stay right because the parser only appends and does not reorder.
    if (n == kIndexFrom) {
      table.key_index.reserve(2 * n);
      for (std::size_t k = 0; k < n; ++k) table.key_index.emplace(table.entries[k].key, k);
    } else if (n > kIndexFrom) {
      table.key_index.emplace(table.entries.back().key, n - 1);
    }
    return table.entries.back();
  }

  static Value new_table(TableForm form) {
    Value v;
    v.kind = Kind::table;
    v.form = form;
    return v;
  }

  // Reads the whole header line first and changes the tree afterwards. Parts before the last are
  // found or created as implicit tables, and the last one decides whether a table is opened or an
  // element is added to an array of tables.
  Value* header(Value& root, std::vector<std::string>& section_path) {
    std::size_t start = i_;
    // The two brackets must touch: `[ [a]]` is taken as a plain header and fails for want of a
    // key.
    bool array = peek(1) == '[';
    i_ += array ? 2 : 1;
    skip_ws();
    std::vector<KeyPart> keys = key();
    if (array) {
      if (!starts("]]")) fail("expected `]]` at the end of the table header");
      i_ += 2;
    } else {
      if (peek() != ']') fail("expected `]` at the end of the table header");
      ++i_;
    }
    Span span{start, i_};
    skip_ws();
    if (!at_end() && s_[i_] == '#') skip_comment();
    end_line("a table header");
    // Taken after the line break, so a table that has a header but no keys yet gets its first key
    // on the next line.
    std::size_t line_end = i_;

    std::vector<std::string> path;
    Value* t = &root;
    for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
      path.push_back(keys[k].text);
      Entry* e = find_mut(*t, keys[k].text);
      if (e == nullptr) {
        t = &add_entry(*t, Entry{keys[k].text, keys[k].span, {}, new_table(TableForm::implicit)}).value;
        continue;
      }
      // The key exists already, and descend decides whether a header may pass through it.
      t = descend(e->value, path, keys[k].span.begin);
    }
    const KeyPart& last = keys.back();
    path.push_back(last.text);
    Entry* e = find_mut(*t, last.text);
    Value* section = nullptr;
    if (!array) {
      if (e == nullptr) {
        section = &add_entry(*t, Entry{last.text, last.span, {}, new_table(TableForm::header)}).value;
      } else if (e->value.kind == Kind::table && e->value.form == TableForm::implicit) {
        // After [a.b], `a` exists only as a step on the way, so a later [a] may still define it
        // once. The form changes to header here, so another [a] ends in the "defined twice" branch
        // below, as does one for a table made by dotted keys.
        e->key_span = last.span;
        e->value.form = TableForm::header;
        section = &e->value;
      } else if (e->value.is_array_of_tables()) {
        fail_at(start, fmt::format("`{}` is an array of tables, not a table", path_text(path)));
      } else if (e->value.kind == Kind::table) {
        fail_at(start, fmt::format("table `{}` is defined twice", path_text(path)));
      } else {
        fail_at(start, fmt::format("duplicate key `{}`", path_text(path)));
      }
    } else {
      if (e == nullptr) {
        Value aot;
        aot.kind = Kind::array;
        aot.of_tables = true;
        e = &add_entry(*t, Entry{last.text, last.span, {}, std::move(aot)});
      } else if (!e->value.is_array_of_tables()) {
        fail_at(start, fmt::format("`{}` is already defined and is not an array of tables", path_text(path)));
      }
      // Each [[a]] line adds a fresh element, and the keys that follow go into it. Earlier
      // elements may move, but run replaces its section pointer with the one returned here.
      e->value.items.push_back(new_table(TableForm::array_element));
      section = &e->value.items.back();
    }
    section->span = span;
    section->insert_at = line_end;
    section_path = std::move(path);
    return section;
  }

  // The table a header path passes through at an existing key.
  Value* descend(Value& v, const std::vector<std::string>& path, std::size_t at) {
    // A path through an array of tables means its latest element, so [a.b] after two [[a]] lines
    // adds `b` to the second. The list is not empty, because header adds an element right after
    // creating it.
    if (v.is_array_of_tables()) return &v.items.back();
    if (v.kind == Kind::table) {
      if (v.form == TableForm::inline_table) {
        fail_at(at, fmt::format("`{}` is an inline table and cannot be extended", path_text(path)));
      }
      // Dotted tables are let through as well: after `a.b = 1` the header [a.c] is accepted,
      // although [a] itself is refused in header.
      return &v;
    }
    if (v.kind == Kind::array) {
      fail_at(at, fmt::format("`{}` is an array and cannot be extended", path_text(path)));
    }
    fail_at(at, fmt::format("`{}` holds a value, not a table", path_text(path)));
  }

  // Parses `key = value` into `table`. `touched` collects the dotted tables
  // the key passes through.
  void key_value(Value& table, const std::vector<std::string>& table_path, int depth, std::vector<Value*>* touched) {
    std::size_t start = i_;
    std::vector<KeyPart> keys = key();
    skip_ws();
    if (peek() != '=') fail("expected `=` after the key");
    ++i_;
    skip_ws();
    std::vector<std::string> path = table_path;
    for (const KeyPart& k : keys) path.push_back(k.text);
    // Each part before the last opens a table: it counts as a level of nesting.
    Value value = parse_value(depth + static_cast<int>(keys.size()) - 1, path);
    // Covers key, equals sign and value, but not a comment or blanks behind them. The value is
    // complete before the tree is touched, so an error inside it is reported ahead of a duplicate
    // key.
    Span statement{start, i_};

    Value* t = &table;
    std::vector<std::string> so_far = table_path;
    // Relative to the table holding the statement, unlike so_far, which is the full path for
    // messages. Under [x], `a.b.c = 1` gives `a` the path a and `b` the path a.b, without x.
    std::vector<std::string> dotted;
    for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
      so_far.push_back(keys[k].text);
      dotted.push_back(keys[k].text);
      Entry* e = find_mut(*t, keys[k].text);
      if (e == nullptr) {
        Value sub = new_table(TableForm::dotted);
        sub.dotted_path = dotted;
        // Inside an inline table a new key goes through the inline table itself.
        if (touched == nullptr) sub.insert_at = static_cast<std::size_t>(-1);
        t = &add_entry(*t, Entry{keys[k].text, keys[k].span, {}, std::move(sub)}).value;
      } else if (e->value.kind == Kind::table && e->value.form == TableForm::dotted) {
        t = &e->value;
      } else if (e->value.kind == Kind::table && e->value.form == TableForm::implicit && touched != nullptr) {
        // A table only named on the way to a header ([a.b.c] names `a.b`)
        // takes dotted keys; from then on it counts as defined by them.
        e->value.form = TableForm::dotted;
        e->value.dotted_path = dotted;
        t = &e->value;
      } else if (e->value.kind == Kind::table) {
        // Reached for tables with their own header, among others: [a.b] followed by [a] with `b.c
        // = 1` fails, since `b` is already defined by its header.
        fail_at(keys[k].span.begin,
                fmt::format("table `{}` is defined elsewhere and cannot be extended by a dotted key",
                            path_text(so_far)));
      } else {
        fail_at(keys[k].span.begin, fmt::format("`{}` holds a value, not a table", path_text(so_far)));
      }
      // These pointers stay valid until run has used them, because each further step adds entries
      // only inside the table just recorded.
      if (touched) touched->push_back(t);
    }
    const KeyPart& last = keys.back();
    if (find_mut(*t, last.text) != nullptr) {
      fail_at(last.span.begin, fmt::format("duplicate key `{}`", path_text(path)));
    }
    add_entry(*t, Entry{last.text, last.span, statement, std::move(value)});
  }

  // ---- values ------------------------------------------------------------

  Value parse_value(int depth, const std::vector<std::string>& path) {
    // Each array or inline table adds one level and a dotted key adds one per part before the
    // last. In `a.b = [[1]]` the outer array has depth 1, the inner one 2 and the number 3.
    if (depth > kMaxDepth) fail("values are nested too deeply");
    std::size_t start = i_;
    Value v;
    char c = peek();
    if (c == '"') {
      v.kind = Kind::string;
      v.string = starts("\"\"\"") ? multiline_string('"') : basic_string();
    } else if (c == '\'') {
      v.kind = Kind::string;
      v.string = starts("'''") ? multiline_string('\'') : literal_string();
    } else if (c == 't' && starts("true")) {
      v.kind = Kind::boolean;
      v.boolean = true;
      i_ += 4;
    } else if (c == 'f' && starts("false")) {
      v.kind = Kind::boolean;
      i_ += 5;
    } else if (c == '[') {
      v = array(depth, path);
    } else if (c == '{') {
      v = inline_table(depth, path);
    } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
      v = number_or_datetime();
    } else {
      fail("expected a value");
    }
    if (!at_end()) {
      char n = s_[i_];
      bool delimiter = n == ' ' || n == '\t' || n == '\n' || n == '\r' || n == ',' || n == ']' || n == '}' || n == '#';
      // Catches text stuck to a finished value, such as `truex` or `"a"b`, which the single
      // readers would stop in front of without complaint.
      if (!delimiter) fail("unexpected character after a value");
    }
    v.span = Span{start, i_};
    return v;
  }

  Value array(int depth, const std::vector<std::string>& path) {
    ++i_;  // '['
    Value arr;
    arr.kind = Kind::array;
    while (true) {
      skip_blank_space();
      if (peek() == ']') {
        // Also reached after a comma, which is what allows `[1, 2,]`. A comma with no element
        // before it fails in parse_value instead.
        ++i_;
        break;
      }
      if (at_end()) fail("unterminated array");
      arr.items.push_back(parse_value(depth + 1, path));
      skip_blank_space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        break;
      }
      if (at_end()) fail("unterminated array");
      fail("expected `,` or `]` after an array element");
    }
    return arr;
  }

  Value inline_table(int depth, const std::vector<std::string>& path) {
    ++i_;  // '{'
    Value t = new_table(TableForm::inline_table);
    skip_ws();
    if (peek() == '}') {
      ++i_;
      return t;
    }
    while (true) {
      skip_ws();
      if (at_end()) fail("unterminated inline table");
      // Applies between the pairs only. Line breaks within an array or a multi-line string inside
      // the table have already been consumed by parse_value.
      if (at_newline() || peek() == '\r') fail("a line break is not allowed inside an inline table");
      // An empty table returned earlier, so a closing brace at this point can only follow a comma.
      if (peek() == '}') fail("a trailing comma is not allowed in an inline table");
      key_value(t, path, depth + 1, nullptr);
      skip_ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        break;
      }
      if (at_end()) fail("unterminated inline table");
      if (at_newline() || peek() == '\r') fail("a line break is not allowed inside an inline table");
      fail("expected `,` or `}` after a key-value pair in an inline table");
    }
    return t;
  }

  void control_in_string(unsigned char c) {
    fail(fmt::format("control character U+{:04X} is not allowed in a string", c));
  }

  void escape(std::string& out, bool multiline) {
    // Errors point at the backslash, where the sequence starts, not at the character that broke
    // it.
    std::size_t at = i_;
    ++i_;  // '\\'
    if (at_end()) fail("unterminated string");
    char c = s_[i_];
    switch (c) {
      case 'b': out.push_back('\b'); ++i_; return;
      case 't': out.push_back('\t'); ++i_; return;
      case 'n': out.push_back('\n'); ++i_; return;
      case 'f': out.push_back('\f'); ++i_; return;
      case 'r': out.push_back('\r'); ++i_; return;
      case '"': out.push_back('"'); ++i_; return;
      case '\\': out.push_back('\\'); ++i_; return;
      case 'u':
      case 'U': {
        std::size_t digits = c == 'u' ? 4 : 8;
        ++i_;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          if (!is_hex(peek())) fail_at(at, "invalid Unicode escape: too few hexadecimal digits");
          cp = cp * 16 + static_cast<std::uint32_t>(hex_value(s_[i_]));
          ++i_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          fail_at(at, "invalid Unicode escape: not a Unicode scalar value");
        }
        utf8::append(out, cp);
        return;
      }
      default:
        break;
    }
    if (multiline) {
      // A backslash at the end of a line trims the line break and all
      // whitespace up to the next visible character.
      std::size_t k = i_;
      while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
      // Looks ahead with its own index, so a backslash followed by blanks and then other text
      // leaves the cursor alone and ends in the error below.
      if (k < s_.size() && (s_[k] == '\n' || (s_[k] == '\r' && k + 1 < s_.size() && s_[k + 1] == '\n'))) {
        i_ = k;
        while (!at_end()) {
          char w = s_[i_];
          if (w == ' ' || w == '\t' || w == '\n') {
            ++i_;
          } else if (w == '\r' && peek(1) == '\n') {
            i_ += 2;
          } else {
            break;
          }
        }
        return;
      }
    }
    fail_at(at, "invalid escape sequence");
  }

  std::string basic_string() {
    ++i_;  // '"'
    std::string out;
    while (true) {
      if (at_end() || at_newline() || peek() == '\r') fail("unterminated string");
      // Unsigned, because with a signed char the bytes of non-ASCII characters would be negative
      // and count as control characters below 0x20.
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        escape(out, false);
        continue;
      }
      if ((c < 0x20 && c != '\t') || c == 0x7F) control_in_string(c);
      out.push_back(static_cast<char>(c));
      ++i_;
    }
  }

  std::string literal_string() {
    ++i_;  // '\''
    std::size_t start = i_;
    while (true) {
      if (at_end() || at_newline() || peek() == '\r') fail("unterminated string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\'') {
        // Nothing is escaped in a literal string, so the content is one slice of the source.
        std::string out(s_.substr(start, i_ - start));
        ++i_;
        return out;
      }
      if ((c < 0x20 && c != '\t') || c == 0x7F) control_in_string(c);
      ++i_;
    }
  }

  // After the opening delimiter, a line break right away is dropped.
  void skip_first_newline() {
    if (peek() == '\n') {
      ++i_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
    }
  }

  // At a run of `quote` characters inside a multi-line string: true when it
  // closes the string (adding up to two quotes that belong to the content).
  bool closing_run(char quote, std::string& out) {
    std::size_t n = 0;
    while (i_ + n < s_.size() && s_[i_ + n] == quote) ++n;
    // One or two quotes are plain content. From three on the last three close the string: a run of
    // five adds two quotes and closes. With six or more, the error points at the sixth.
    if (n < 3) {
      out.append(n, quote);
      i_ += n;
      return false;
    }
    if (n > 5) fail_at(i_ + 5, "too many quotes at the end of a multi-line string");
    out.append(n - 3, quote);
    i_ += n;
    return true;
  }

  // A multi-line string from its opening delimiter; only basic strings (in
  // double quotes) take escapes.
  std::string multiline_string(char quote) {
    const bool basic = quote == '"';
    i_ += 3;
    skip_first_newline();
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated multi-line string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == static_cast<unsigned char>(quote)) {
        // On false the run was content and the cursor has moved past it, so the loop goes on.
        if (closing_run(quote, out)) return out;
        continue;
      }
      if (basic && c == '\\') {
        escape(out, true);
        continue;
      }
      if (c == '\r') {
        if (peek(1) != '\n') fail("a carriage return must be followed by a line feed");
        out.push_back('\n');  // line breaks in a string read as line feeds
        i_ += 2;
        continue;
      }
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) control_in_string(c);
      out.push_back(static_cast<char>(c));
      ++i_;
    }
  }

  // ---- numbers and date-times ---------------------------------------------

  bool digits_at(std::size_t at, std::size_t count) const {
    if (at + count > s_.size()) return false;
    for (std::size_t k = 0; k < count; ++k) {
      if (!is_digit(s_[at + k])) return false;
    }
    return true;
  }
  // Does no checks of its own; callers must have confirmed the characters with digits_at first.
  int number_at(std::size_t at, std::size_t count) const {
    int n = 0;
    for (std::size_t k = 0; k < count; ++k) n = n * 10 + (s_[at + k] - '0');
    return n;
  }

  Value number_or_datetime() {
    // These tests come before number, whose token also takes in '-' and would refuse 1979-05-27 as
    // an invalid number. A signed value such as -1979 starts with no digit here and goes to
    // number.
    if (digits_at(i_, 4) && peek(4) == '-') return datetime();
    if (digits_at(i_, 2) && peek(2) == ':') return datetime();
    return number();
  }

  static bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

  // HH:MM:SS(.fraction)? at i_.
  void time_part(DateTime& dt) {
    std::size_t start = i_;
    if (!(digits_at(i_, 2) && peek(2) == ':' && digits_at(i_ + 3, 2) && peek(5) == ':' && digits_at(i_ + 6, 2))) {
      fail_at(start, "invalid time: expected HH:MM:SS");
    }
    dt.hour = number_at(i_, 2);
    dt.minute = number_at(i_ + 3, 2);
    dt.second = number_at(i_ + 6, 2);
    i_ += 8;
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) fail_at(start, "invalid time: a field is out of range");
    if (peek() == '.') {
      ++i_;
      if (!is_digit(peek())) fail("invalid time: expected digits after the decimal point");
      std::uint32_t ns = 0;
      std::size_t k = 0;
      while (is_digit(peek())) {
        // Digits after the ninth are read but dropped, without rounding. Shorter fractions are
        // scaled up below: ".5" gives 5 with one digit, then eight multiplications by ten make
        // 500000000.
        if (k < 9) ns = ns * 10 + static_cast<std::uint32_t>(s_[i_] - '0');
        ++k;
        ++i_;
      }
      for (; k < 9; ++k) ns *= 10;
      dt.nanosecond = ns;
    }
    dt.has_time = true;
  }

  Value datetime() {
    std::size_t start = i_;
    Value v;
    DateTime& dt = v.datetime;
    if (digits_at(i_, 2) && peek(2) == ':') {
      time_part(dt);
      v.kind = Kind::local_time;
      return v;
    }
    if (!(digits_at(i_, 4) && peek(4) == '-' && digits_at(i_ + 5, 2) && peek(7) == '-' && digits_at(i_ + 8, 2))) {
      fail_at(start, "invalid date: expected YYYY-MM-DD");
    }
    dt.year = number_at(i_, 4);
    dt.month = number_at(i_ + 5, 2);
    dt.day = number_at(i_ + 8, 2);
    i_ += 10;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before the table lookup, which uses the month as an index. February 2024 then gets
    // 28 + 1 = 29 days, and February 1900 gets 28.
    if (dt.month < 1 || dt.month > 12) fail_at(start, "invalid date: the month is out of range");
    int max_day = days[dt.month - 1] + (dt.month == 2 && leap(dt.year) ? 1 : 0);
    if (dt.day < 1 || dt.day > max_day) fail_at(start, "invalid date: the day is out of range");
    dt.has_date = true;
    v.kind = Kind::local_date;
    char sep = peek();
    // A 'T' demands a time, but a space counts as a separator only when two digits and a colon
    // follow. Otherwise `1979-05-27 # note` would fail instead of being read as a date.
    bool time_follows = (sep == 'T' || sep == 't') ||
                        (sep == ' ' && digits_at(i_ + 1, 2) && peek(3) == ':');
    if (!time_follows) return v;
    ++i_;
    time_part(dt);
    v.kind = Kind::local_datetime;
    char z = peek();
    if (z == 'Z' || z == 'z') {
      ++i_;
      dt.has_offset = true;
      v.kind = Kind::offset_datetime;
    } else if (z == '+' || z == '-') {
      std::size_t at = i_;
      if (!(digits_at(i_ + 1, 2) && peek(3) == ':' && digits_at(i_ + 4, 2))) {
        fail_at(at, "invalid date-time: expected an offset of the form +HH:MM");
      }
      int h = number_at(i_ + 1, 2);
      int m = number_at(i_ + 4, 2);
      if (h > 23 || m > 59) fail_at(at, "invalid date-time: the offset is out of range");
      // Minutes share the sign of the hours: -05:30 becomes -(5 * 60 + 30) = -330.
      dt.offset_minutes = (z == '-' ? -1 : 1) * (h * 60 + m);
      dt.has_offset = true;
      i_ += 6;
      v.kind = Kind::offset_datetime;
    }
    return v;
  }

  // Digits of `base` with single underscores between them.
  std::string digit_run(std::size_t& k, std::string_view token, int base, std::size_t token_start) {
    std::string out;
    auto ok = [&](char c) {
      if (base == 16) return is_hex(c);
      if (base == 8) return c >= '0' && c <= '7';
      if (base == 2) return c == '0' || c == '1';
      return is_digit(c);
    };
    // At least one digit is required at the start, which is what refuses "1.", "1e" and "_1".
    if (k >= token.size() || !ok(token[k])) fail_at(token_start, "invalid number");
    while (k < token.size()) {
      if (ok(token[k])) {
        out.push_back(token[k++]);
      } else if (token[k] == '_' && k + 1 < token.size() && ok(token[k + 1])) {
        // An underscore is passed over only when a digit follows. In "1__2" the run stops at the
        // first underscore, and the caller then refuses the token because it is not used up.
        ++k;
      } else {
        break;
      }
    }
    return out;
  }

  Value number() {
    std::size_t start = i_;
    // Gathers everything that could belong to a number, then requires the steps below to use it
    // all. That way "12abc" is refused as a whole and not read as 12 with something behind it.
    while (!at_end()) {
      char c = s_[i_];
      bool part = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
                  c == '+' || c == '-';
      if (!part) break;
      ++i_;
    }
    std::string_view token = s_.substr(start, i_ - start);
    Value v;
    std::size_t k = 0;
    bool negative = false;
    bool signed_token = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
      negative = token[0] == '-';
      signed_token = true;
      k = 1;
    }
    std::string_view body = token.substr(k);
    if (body == "inf" || body == "nan") {
      v.kind = Kind::floating;
      v.floating = body == "inf" ? HUGE_VAL : std::nan("");
      if (negative) v.floating = -v.floating;
      return v;
    }
    if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (signed_token) fail_at(start, "a sign is not allowed on a hexadecimal, octal or binary integer");
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      k += 2;
      std::string digits = digit_run(k, token, base, start);
      if (k != token.size()) fail_at(start, "invalid number");
      v.kind = Kind::integer;
      v.integer = integer_of(digits, base, false, start);
      return v;
    }
    std::string int_digits = digit_run(k, token, 10, start);
    // Holds for floats too, so 01.5 is refused while 0 and 0.5 pass. Underscores are already gone,
    // so 0_1 is refused as well. Exponents are not tested: 1e06 is fine.
    if (int_digits.size() > 1 && int_digits[0] == '0') fail_at(start, "leading zeros are not allowed in a number");
    std::string frac_digits;
    std::string exp_text;
    bool is_float = false;
    if (k < token.size() && token[k] == '.') {
      ++k;
      frac_digits = digit_run(k, token, 10, start);
      is_float = true;
    }
    if (k < token.size() && (token[k] == 'e' || token[k] == 'E')) {
      ++k;
      if (k < token.size() && (token[k] == '+' || token[k] == '-')) exp_text.push_back(token[k++]);
      exp_text += digit_run(k, token, 10, start);
      is_float = true;
    }
    if (k != token.size()) fail_at(start, "invalid number");
    if (!is_float) {
      v.kind = Kind::integer;
      v.integer = integer_of(int_digits, 10, negative, start);
      return v;
    }
    v.kind = Kind::floating;
    v.floating = float_of(int_digits, frac_digits, exp_text, negative, start);
    return v;
  }

  Integer integer_of(const std::string& digits, int base, bool negative, std::size_t at) {
    unsigned __int128 m = 0;
    constexpr unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (char c : digits) {
      auto d = static_cast<unsigned>(hex_value(c));
      // Tests before multiplying, as unsigned arithmetic would wrap silently. With a maximum of
      // 255, m = 25 and d = 6 in base 10, (255 - 6) / 10 is 24, so 25 is refused, as 256 would not
      // fit.
      if (m > (max - d) / static_cast<unsigned>(base)) fail_at(at, "integer number overflowed");
      m = m * static_cast<unsigned>(base) + d;
    }
    if (negative && m > (static_cast<unsigned __int128>(1) << 127)) fail_at(at, "integer number overflowed");
    Integer out;
    // "-0" becomes a plain zero. Without a minus sign, values up to 2^128 - 1 are accepted, and
    // fits_i128 tells which of them go beyond the signed range.
    out.negative = negative && m != 0;
    out.magnitude = m;
    return out;
  }

  double float_of(const std::string& int_digits, const std::string& frac_digits, const std::string& exp_text,
                  bool negative, std::size_t at) {
    // The number is put together again from the cleaned parts because std::from_chars does not
    // accept underscores. The sign is left out and applied at the end, so -0.0 keeps its sign.
    std::string text = int_digits;
    if (!frac_digits.empty()) text += "." + frac_digits;
    if (!exp_text.empty()) text += "e" + (exp_text[0] == '+' ? exp_text.substr(1) : exp_text);
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Out of range either way: too small gives zero, too large an error.
      long exp = 0;
      if (!exp_text.empty()) {
        std::string e = exp_text[0] == '+' ? exp_text.substr(1) : exp_text;
        // std::stol throws when a value does not fit, so a long exponent is replaced by twelve
        // nines with its sign.
        if (e.size() > 12) e = (e[0] == '-' ? "-" : "") + std::string(12, '9');
        exp = std::stol(e);
      }
      std::size_t first = int_digits.find_first_not_of('0');
      long magnitude;
      if (first != std::string::npos) {
        // Estimates the power of ten from the digits before the point plus the exponent. For 1e400
        // that is 1 + 400 = 401, an overflow; for 1e-400 it is 1 - 400 = -399, which gives zero.
        magnitude = static_cast<long>(int_digits.size() - first) + exp;
      } else {
        std::size_t f = frac_digits.find_first_not_of('0');
        magnitude = -static_cast<long>(f == std::string::npos ? 0 : f) + exp;
      }
      if (magnitude > 0) fail_at(at, "floating-point number overflowed");
      d = 0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      fail_at(at, "invalid number");
    }
    return negative ? -d : d;
  }
};

}  // namespace

Result<Document> Document::parse(std::string text) {
  Document doc;
  // The text gets its final owner before the parser takes a view of it. Moving it afterwards could
  // leave that view pointing at old storage.
  doc.text_ = std::move(text);
  try {
    Parser parser(doc.text_);
    parser.run(doc.root_);
  } catch (const Failure& f) {
    Position p = position_of(doc.text_, f.offset);
    // This is the free function that builds a failed Result, not the parser's throwing method of
    // the same name. Exceptions other than Failure, such as a failed allocation, pass through to
    // the caller.
    return fail(fmt::format("TOML parse error at line {}, column {}: {}", p.line, p.column, f.message));
  }
  return doc;
}

}  // namespace wendro::toml
