// The JSON text reader: one pass over UTF-8 bytes in memory, errors positioned
// by line and column (bytes, from 1), one nesting-depth counter for the whole
// read. Nothing here recurses except read_generic, which the depth limit bounds.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "wendro/codec/messages.hpp"
#include "wendro/codec/source.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::codec {

namespace {

// Each message is passed to peek_error or error, which add the position. The EOF texts name what
// was open when the input ended: `[1` gives the list one, `[1,` the value one.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is no hex digit, so callers must test the sign before
// shifting the result into a code unit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when one of the 8 bytes is '"', '\\', below 0x20 or at/above 0x80.
inline bool has_special(std::uint64_t word) {
  // Each test works on all eight bytes at once and leaves the top bit of a byte set on a hit. A
  // borrow can mark the byte above a real hit as well, but it can only start at a real hit, so the
  // yes or no for the whole word is exact.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // XOR with eight copies of the quote turns a quote byte into zero, which has_zero then finds;
  // the backslash works the same way.
  std::uint64_t quote = has_zero(word ^ (ones * '"'));
  std::uint64_t backslash = has_zero(word ^ (ones * '\\'));
  std::uint64_t control = (word - ones * 0x20) & ~word & highs;  // bytes below 0x20 (and high bytes)
  std::uint64_t high = word & highs;
  return (quote | backslash | control | high) != 0;
}

}  // namespace

std::string ReadError::text() const {
  // An error built without a position gives its bare message; locate can add the position later.
  if (!positioned) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The reader's working parts, kept out of the header.
struct TextParts {
  // The only member. All state lives in the JsonText, so each public method can make its own
  // TextParts and lose nothing when it goes.
  JsonText& t;

  // cur() does no bounds check, so at_end() has to be ruled out before it is called.
  bool at_end() const { return t.pos_ >= t.size_; }
  char cur() const { return t.data_[t.pos_]; }

  void skip_ws() {
    while (t.pos_ < t.size_ && is_ws(t.data_[t.pos_])) ++t.pos_;
  }

  // Finds the position by counting the bytes before `index` from the start of the text. That costs
  // a full scan, but only when an error is made, and the reading itself never has to track lines.
  // A newline counted last gives the next line with column 0.
  ReadError at(std::string_view message, std::size_t index) const {
    ReadError e{std::string(message)};
    std::size_t line = 1, column = 0;
    const char* d = t.data_;
    for (std::size_t i = 0; i < index; ++i) {
      if (d[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    e.line = line;
    e.column = column;
    e.positioned = true;
    // Errors count as syntax errors by default; invalid_type and locate overwrite the flag where
    // that is not so.
    e.syntax = true;
    return e;
  }
  // At the byte in front (one past what was consumed).
  ReadError peek_error(std::string_view message) const { return at(message, std::min(t.pos_ + 1, t.size_)); }

  // Steps over the separator in front of the next member or element of the
  // open object or array: false at its closing byte, true in front of the
  // next one (a first one, or one after a comma).
  ReadResult<bool> step_to_next(char closing, std::string_view eof, std::string_view comma_or_end) {
    // The flag on top of first_ is 1 until the first member or element has been announced. For
    // `[1,2]` the first call clears it and stops at `1`, the second steps over the comma and stops
    // at `2`, the third sees `]` and returns false. The closing byte stays unread for end_array or
    // end_object.
    skip_ws();
    if (at_end()) return read_fail(peek_error(eof));
    char c = cur();
    if (c == closing) return false;
    // A comma before the first element is not taken as a separator. `[,1]` therefore goes through
    // the next branch, returns true, and fails in the value read that follows.
    if (c == ',' && !t.first_.back()) {
      ++t.pos_;
      skip_ws();
    } else if (t.first_.back()) {
      t.first_.back() = 0;
    } else {
      return read_fail(peek_error(comma_or_end));
    }
    // In both branches a value or key must follow now. After a comma this catches `[1,` at the end
    // of input and `[1,]` as a trailing comma; a first element cannot trip the second test, as the
    // closing byte was ruled out above.
    if (at_end()) return read_fail(peek_error(kEofValue));
    if (cur() == closing) return read_fail(peek_error(kTrailingComma));
    return true;
  }
  // At the last byte consumed.
  ReadError error(std::string_view message) const { return at(message, t.pos_); }

  // Consumes a pending colon and the white space before a value.
  ReadResult<void> prepare_value() {
    // next_key and begin_variant leave the colon unread and only set the flag, so the value read
    // that comes next consumes it here. The flag is cleared once the colon is taken, which makes a
    // second call harmless: peek can run before a read_ method that prepares again.
    if (t.colon_pending_) {
      skip_ws();
      if (at_end()) return read_fail(peek_error(kEofObject));
      if (cur() != ':') return read_fail(peek_error(kExpectedColon));
      ++t.pos_;
      t.colon_pending_ = false;
    }
    skip_ws();
    if (at_end()) return read_fail(peek_error(kEofValue));
    return {};
  }

  ReadResult<void> parse_ident(std::string_view rest) {
    // The caller has already consumed the first letter. The wrong byte is consumed before it is
    // compared, so the error points at it: `nuxl` fails at column 3.
    for (char expected : rest) {
      if (at_end()) return read_fail(error(kEofValue));
      char c = t.data_[t.pos_++];
      if (c != expected) return read_fail(error(kExpectedIdent));
    }
    return {};
  }

  ReadResult<void> take_depth() {
    // The counter never stays at 0. With a limit of 4, three containers can be open (4 to 1) and
    // the fourth is refused. The level is put back on failure, so the counter matches what is
    // really open.
    if (--t.remaining_depth_ == 0) {
      ++t.remaining_depth_;
      return read_fail(peek_error(msg::recursion_limit));
    }
    return {};
  }

  // A number at pos_ (sign included).
  ReadResult<Number> parse_number() {
    // The digits are checked by hand and gathered as an integer at the same time; `start` is kept
    // so that a float can be converted from the same bytes afterwards.
    std::size_t start = t.pos_;
    bool negative = false;
    if (cur() == '-') {
      negative = true;
      ++t.pos_;
    }
    if (at_end()) return read_fail(error(kEofValue));
    char c = t.data_[t.pos_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
      // A zero must stand alone before a dot or exponent: `0.5` passes, `01` fails at column 2.
      if (!at_end() && is_digit(cur())) return read_fail(peek_error(kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      while (!at_end() && is_digit(cur())) {
        unsigned digit = static_cast<unsigned>(cur() - '0');
        if (!overflow) {
          // Tests before multiplying, so the product cannot wrap. With 1844674407370955161
          // gathered, a next digit of 5 still fits and gives the largest 64-bit value, while 6
          // sets overflow. The remaining digits are then only stepped over.
          if (significand > (UINT64_MAX - digit) / 10) {
            overflow = true;
          } else {
            significand = significand * 10 + digit;
          }
        }
        ++t.pos_;
      }
    } else {
      return read_fail(error(kInvalidNumber));
    }
    // An integer too large for 64 bits is not an error; it is converted as a float and loses
    // precision.
    bool is_float = overflow;
    if (!at_end() && cur() == '.') {
      ++t.pos_;
      if (at_end()) return read_fail(peek_error(kEofValue));
      if (!is_digit(cur())) return read_fail(peek_error(kInvalidNumber));
      while (!at_end() && is_digit(cur())) ++t.pos_;
      is_float = true;
    }
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
      ++t.pos_;
      if (!at_end() && (cur() == '+' || cur() == '-')) ++t.pos_;
      // The exponent needs at least one digit after its optional sign, so `1e` and `1e+` end here.
      if (at_end()) return read_fail(error(kEofValue));
      char d = t.data_[t.pos_++];
      if (!is_digit(d)) return read_fail(error(kInvalidNumber));
      while (!at_end() && is_digit(cur())) ++t.pos_;
      is_float = true;
    }
    Number n;
    if (!is_float) {
      if (!negative) {
        n.type = Number::Type::Unsigned;
        n.u = significand;
        return n;
      }
      // 2^63 is the one magnitude that fits as a negative but not as a positive signed number. It
      // is given directly as INT64_MIN, since negating it as an int64_t would overflow.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        n.type = Number::Type::Signed;
        n.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(significand);
        return n;
      }
      // -0 and integers below the signed range are floats.
    }
    n.type = Number::Type::Float;
    const char* first = t.data_ + start;
    const char* last = t.data_ + t.pos_;
    double value = 0;
    // from_chars needs no terminator and ignores the locale. It gets exactly the bytes checked
    // above, sign included, which is how -0 keeps its sign.
    auto result = std::from_chars(first, last, value);
    // from_chars reports this both for values too large and for values too close to zero, and
    // leaves `value` unset. strtod tells them apart: `1e400` becomes infinity and is refused
    // below, `1e-400` becomes zero or close to it and is kept. It needs a terminated string, hence
    // the copy.
    if (result.ec == std::errc::result_out_of_range) {
      std::string copy(first, last);
      errno = 0;
      value = std::strtod(copy.c_str(), nullptr);
    } else if (result.ec != std::errc()) {
      return read_fail(error(kInvalidNumber));
    }
    if (std::isinf(value)) return read_fail(error(kNumberOutOfRange));
    n.f = value;
    return n;
  }

  ReadResult<void> hex4(std::uint32_t& out) {
    // With fewer than four bytes left, the position moves to the end first, so the error points at
    // the end of the text and not at the escape.
    if (t.pos_ + 4 > t.size_) {
      t.pos_ = t.size_;
      return read_fail(error(kEofString));
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      // Consumed before the test, so that the error column is that of the bad digit.
      int v = hex_value(t.data_[t.pos_++]);
      if (v < 0) return read_fail(error(kInvalidEscape));
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    out = n;
    return {};
  }

  // Whether the next six bytes escape a low surrogate (left unconsumed).
  bool low_surrogate_next(std::uint32_t& low) const {
    if (t.pos_ + 6 > t.size_ || t.data_[t.pos_] != '\\' || t.data_[t.pos_ + 1] != 'u') return false;
    low = 0;
    for (std::size_t i = 2; i < 6; ++i) {
      const int v = hex_value(t.data_[t.pos_ + i]);
      if (v < 0) return false;
      low = (low << 4) | static_cast<std::uint32_t>(v);
    }
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  // After a backslash (consumed): decodes one escape into `out`.
  ReadResult<void> escape(std::string& out) {
    // Errors are placed at the last byte consumed, so each byte of an escape is taken before it is
    // refused.
    if (at_end()) return read_fail(error(kEofString));
    char c = t.data_[t.pos_++];
    switch (c) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': {
        std::uint32_t n = 0;
        if (auto r = hex4(n); !r) return r;
        if (t.options_.lone_surrogates_replaced && n >= 0xD800 && n <= 0xDFFF) {
          // A high surrogate takes the low one that is escaped right after
          // it; anything else after it is read on its own.
          std::uint32_t low = 0;
          if (n <= 0xDBFF && low_surrogate_next(low)) {
            t.pos_ += 6;
            // Each half carries ten bits: D83D gives 0x3D, DE00 gives 0x200, and 0x10000 + 0xF400
            // + 0x200 is U+1F600.
            n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
          } else {
            n = 0xFFFD;
          }
          utf8::append(out, n);
          return {};
        }
        // From here on the strict rules apply: a low half cannot come first, and a high half must
        // be followed at once by an escaped low one.
        if (n >= 0xDC00 && n <= 0xDFFF) return read_fail(error(kLoneSurrogate));
        if (n >= 0xD800 && n <= 0xDBFF) {
          if (at_end()) return read_fail(error(kEofString));
          if (cur() != '\\') {
            ++t.pos_;
            return read_fail(error(kEndOfHexEscape));
          }
          ++t.pos_;
          if (at_end()) return read_fail(error(kEofString));
          if (cur() != 'u') {
            ++t.pos_;
            return read_fail(error(kEndOfHexEscape));
          }
          ++t.pos_;
          std::uint32_t low = 0;
          if (auto r = hex4(low); !r) return r;
          if (low < 0xDC00 || low > 0xDFFF) return read_fail(error(kLoneSurrogate));
          n = 0x10000 + ((n - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, n);
        return {};
      }
      default:
        return read_fail(error(kInvalidEscape));
    }
  }

  // A string whose opening quote is at pos_. `validate` checks UTF-8 (kept
  // strings); skipped strings are only checked for their syntax.
  ReadResult<std::string_view> string(std::string& scratch, bool validate) {
    ++t.pos_;  // opening quote
    const char* d = t.data_;
    const std::size_t size = t.size_;
    // `start` marks the raw bytes not yet copied. Without escapes nothing is copied and the result
    // is a view into the input. From the first escape on, the runs between escapes and the decoded
    // characters are gathered in `scratch`, and the result views that, so it holds only until
    // `scratch` is used again.
    std::size_t start = t.pos_;
    bool escaped = false;
    bool bad_utf8 = false;
    if (validate) scratch.clear();
    while (true) {
      // Fast path: eight plain bytes at a time.
      while (t.pos_ + 8 <= size) {
        std::uint64_t word;
        // memcpy reads the word at any alignment. Since has_special only answers whether a special
        // byte is somewhere in the word, the code below then moves on byte by byte until it meets
        // it.
        std::memcpy(&word, d + t.pos_, 8);
        if (has_special(word)) break;
        t.pos_ += 8;
      }
      if (t.pos_ >= size) return read_fail(error(kEofString));
      unsigned char c = static_cast<unsigned char>(d[t.pos_]);
      if (c == '"') {
        std::string_view result;
        if (escaped) {
          scratch.append(d + start, t.pos_ - start);
          result = scratch;
        } else {
          result = std::string_view(d + start, t.pos_ - start);
        }
        ++t.pos_;
        // Bad UTF-8 is reported only at the closing quote. A bad escape, a control character or
        // the end of input later in the same string is thus reported in its place.
        if (bad_utf8) return read_fail(error(kInvalidUnicode));
        return result;
      }
      if (c == '\\') {
        // Clearing at the first escape matters when `validate` is off, as `scratch` may still hold
        // an earlier string.
        if (!escaped) {
          scratch.clear();
          escaped = true;
        }
        scratch.append(d + start, t.pos_ - start);
        ++t.pos_;
        if (auto r = escape(scratch); !r) return read_fail(std::move(r.error()));
        // The next raw run begins after the escape; without this its source bytes would be copied
        // as well.
        start = t.pos_;
        continue;
      }
      if (c < 0x20) {
        ++t.pos_;
        return read_fail(error(kControlCharacter));
      }
      if (c >= 0x80 && validate) {
        std::size_t len = utf8::sequence_length(reinterpret_cast<const unsigned char*>(d + t.pos_), size - t.pos_);
        if (len == 0) {
          bad_utf8 = true;
          // One step over the bad byte lets the scan go on and still find the end of the string.
          len = 1;
        }
        t.pos_ += len;
        continue;
      }
      ++t.pos_;  // a plain byte in a word that holds a special one further on
    }
  }

  ReadResult<void> ignore_string() {
    // Escapes are decoded even in a skipped string, because that is how they are checked. The
    // buffer is kept per thread so its memory is reused between strings.
    thread_local std::string scratch;
    auto r = string(scratch, false);
    if (!r) return read_fail(std::move(r.error()));
    return {};
  }

  // Skips one value (white space already skipped, not at the end). Iterative;
  // the nesting counts against the shared depth when `count`.
  ReadResult<void> skip() { return skip(t.options_.skip_counts_depth); }
  ReadResult<void> skip(const bool count) {
    // Holds the opening byte of each container still open around the value being read. `frame` is
    // the innermost one, taken off the stack while its separator is handled and put back before
    // its next value. In `[1,{"a":2}]` the stack holds `[` at the 1, and `[{` at the 2.
    std::vector<char> frames;
    int taken = 0;
    // Levels taken by containers still open go back to the shared counter on failure. On success
    // `taken` is already 0, as each closing byte gave its level back.
    auto give_back = [&] { t.remaining_depth_ += taken; };
    auto failed = [&](ReadError e) {
      give_back();
      return read_fail(std::move(e));
    };
    while (true) {
      skip_ws();
      if (at_end()) return failed(peek_error(kEofValue));
      char c = cur();
      char opened = 0;
      switch (c) {
        case 'n':
          ++t.pos_;
          if (auto r = parse_ident("ull"); !r) return failed(r.error());
          break;
        case 't':
          ++t.pos_;
          if (auto r = parse_ident("rue"); !r) return failed(r.error());
          break;
        case 'f':
          ++t.pos_;
          if (auto r = parse_ident("alse"); !r) return failed(r.error());
          break;
        case '"':
          if (auto r = ignore_string(); !r) return failed(r.error());
          break;
        case '[':
        case '{':
          if (count) {
            // Refuses at the same depth as take_depth, but tests before taking the level, so
            // nothing has to be undone for this one.
            if (t.remaining_depth_ - 1 == 0) return failed(peek_error(msg::recursion_limit));
            --t.remaining_depth_;
            ++taken;
          }
          ++t.pos_;
          opened = c;
          break;
        default:
          if (c == '-' || is_digit(c)) {
            if (auto r = parse_number(); !r) return failed(r.error());
            break;
          }
          return failed(peek_error(kExpectedValue));
      }
      bool accept_comma;
      char frame;
      if (opened) {
        // Right after an opening byte only the closing byte or a first element may come. After a
        // finished value a comma is allowed, and required before another one.
        accept_comma = false;
        frame = opened;
      } else if (!frames.empty()) {
        accept_comma = true;
        frame = frames.back();
        frames.pop_back();
      } else {
        give_back();
        return {};
      }
      // Loops only over closing bytes: in `[[1]]` both brackets are handled here, each taking the
      // next outer frame. A comma or a first element leaves the loop to read another value.
      while (true) {
        skip_ws();
        if (at_end()) return failed(peek_error(frame == '[' ? kEofList : kEofObject));
        char n = cur();
        if (n == ',' && accept_comma) {
          ++t.pos_;
          // Nothing checks for a closing byte after the comma, so `[1,]` fails at the next value
          // as `expected value`, where step_to_next would say `trailing comma`.
          break;
        }
        if ((n == ']' && frame == '[') || (n == '}' && frame == '{')) {
          ++t.pos_;
          if (count) {
            ++t.remaining_depth_;
            --taken;
          }
          if (frames.empty()) {
            give_back();
            return {};
          }
          frame = frames.back();
          frames.pop_back();
          accept_comma = true;
          continue;
        }
        if (accept_comma) {
          return failed(peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        }
        break;
      }
      // An object's key and colon are consumed here, so the top of the outer loop always stands
      // before a value.
      if (frame == '{') {
        skip_ws();
        if (at_end()) return failed(peek_error(kEofValue));
        if (cur() != '"') return failed(peek_error(kKeyMustBeString));
        if (auto r = ignore_string(); !r) return failed(r.error());
        skip_ws();
        if (at_end()) return failed(peek_error(kEofObject));
        if (cur() != ':') return failed(peek_error(kExpectedColon));
        ++t.pos_;
      }
      frames.push_back(frame);
    }
  }

  // Where a generic value stands below the value read: the step that led
  // to it (a key or an index), the steps above, how many steps down it is,
  // and the deepest of its steps that a note of a value left out names.
  struct Step {
    // The steps form a chain through the stack frames of the nested generic calls, so it is valid
    // only while those calls run. `key` views the caller's own copy of the key.
    const Step* up;
    std::string_view key;
    std::size_t index;
    bool is_key;
    std::size_t depth;
    const Step* named;
    std::uint64_t serial;  // tells apart steps made at one address
  };
  Step step_below(const Step* at, std::string_view key, std::size_t index, bool is_key) {
    Step step{at, key, index, is_key, at ? at->depth + 1 : 1, nullptr, ++t.steps_made_};
    // `named` stays null while the step itself is shallow enough to be named. With
    // deep_pointer_steps at 2, the steps at depth 1 and 2 have null, the one at depth 3 points to
    // depth 2, and deeper ones inherit that pointer.
    step.named = step.depth <= t.options_.deep_pointer_steps ? nullptr : at->named ? at->named : at;
    return step;
  }

  // The array or object in front, past the nesting limit, read to its end
  // and noted; what stands in its place. Values left out one after another
  // under the same named steps add to one note; a note's pointer is cut to
  // kNotedPointerBytes.
  ReadResult<nlohmann::json> left_out(const Step* at) {
    static constexpr std::size_t kNotedPointerBytes = 256;
    const std::size_t begin = t.pos_;
    // Counted before the value is skipped, so reading stops at the first one over the limit, with
    // the error at its opening byte. A limit of 0 means no limit.
    if (t.options_.deep_values_limit && ++t.left_out_ > t.options_.deep_values_limit)
      return read_fail(this->at(too_many_deep_values(t.options_.depth_limit, t.options_.deep_values_limit), begin + 1));
    // Skipped without counting depth: only one level remains here, so a counting skip would refuse
    // the value at once. The skip does not recurse, however deep the value goes.
    if (auto r = skip(false); !r) return read_fail(std::move(r.error()));
    const std::uint64_t bytes = t.pos_ - begin;
    std::vector<DeepValue>* noted = t.options_.deep_values;
    const Step* named = at && at->named ? at->named : at;
    // Serial 0 stands for a value with no step above it. The serial is compared and not the
    // address, because a loop's steps are all built in the same place on the stack.
    const std::uint64_t serial = named ? named->serial : 0;
    if (noted && !noted->empty() && t.last_noted_ == serial) {
      noted->back().bytes += bytes;
    } else if (noted) {
      std::vector<const Step*> steps;
      // The chain runs from the innermost step outwards, so it is collected first and then written
      // in reverse.
      for (const Step* s = named; s; s = s->up) steps.push_back(s);
      std::string pointer;
      for (auto s = steps.rbegin(); s != steps.rend() && pointer.size() < kNotedPointerBytes; ++s) {
        pointer.push_back('/');
        if (!(*s)->is_key) {
          pointer += std::to_string((*s)->index);
          continue;
        }
        // JSON Pointer escaping: the key `a/b` followed by index 2 gives `/a~1b/2`. The key is cut
        // first, so that a huge one is not copied whole only to be trimmed below.
        for (char c : (*s)->key.substr(0, kNotedPointerBytes)) {
          if (c == '~') pointer += "~0";
          else if (c == '/') pointer += "~1";
          else pointer.push_back(c);
        }
      }
      pointer = std::string(utf8::prefix_within(pointer, kNotedPointerBytes));
      // Different steps can give the same text, as with a repeated key or two long pointers cut to
      // the same bytes. They share a note too.
      if (!noted->empty() && noted->back().pointer == pointer) {
        noted->back().bytes += bytes;
      } else {
        noted->push_back({std::move(pointer), bytes});
      }
      t.last_noted_ = serial;
    }
    return nlohmann::json("[... " + std::to_string(bytes) + " bytes left out ...]");
  }

  ReadResult<nlohmann::json> generic(bool* top_level_duplicate, const Step* at = nullptr) {
    auto kind = t.peek();
    if (!kind) return read_fail(std::move(kind.error()));
    // One remaining level is exactly where begin_array or begin_object would fail. Testing it
    // first turns that failure into a placeholder string, and also bounds the recursion.
    if ((*kind == Kind::Array || *kind == Kind::Object) && t.options_.leave_out_deep_values &&
        t.remaining_depth_ == 1)
      return left_out(at);
    switch (*kind) {
      case Kind::Null: {
        if (auto r = t.read_null(); !r) return read_fail(std::move(r.error()));
        return nlohmann::json(nullptr);
      }
      case Kind::Bool: {
        auto r = t.read_bool();
        if (!r) return read_fail(std::move(r.error()));
        return nlohmann::json(*r);
      }
      case Kind::Number: {
        auto r = t.read_number();
        if (!r) return read_fail(std::move(r.error()));
        switch (r->type) {
          case Number::Type::Unsigned: return nlohmann::json(r->u);
          case Number::Type::Signed: return nlohmann::json(r->i);
          case Number::Type::Float: return nlohmann::json(r->f);
        }
        return nlohmann::json();
      }
      case Kind::String: {
        std::string scratch;
        auto r = t.read_string(scratch);
        if (!r) return read_fail(std::move(r.error()));
        // Copied, because the view may point into the local `scratch`.
        return nlohmann::json(std::string(*r));
      }
      case Kind::Array: {
        if (auto r = t.begin_array(); !r) return read_fail(std::move(r.error()));
        nlohmann::json array = nlohmann::json::array();
        for (std::size_t index = 0;; ++index) {
          auto more = t.next_element();
          if (!more) return read_fail(std::move(more.error()));
          if (!*more) break;
          const Step step = step_below(at, {}, index, false);
          // Nested calls get a null flag, so only keys repeated in the outermost object are
          // reported.
          auto element = generic(nullptr, &step);
          if (!element) return element;
          array.push_back(std::move(*element));
        }
        if (auto r = t.end_array(); !r) return read_fail(std::move(r.error()));
        return array;
      }
      case Kind::Object: {
        if (auto r = t.begin_object(); !r) return read_fail(std::move(r.error()));
        nlohmann::json object = nlohmann::json::object();
        std::string scratch;
        std::string_view key;
        while (true) {
          auto more = t.next_key(scratch, key);
          if (!more) return read_fail(std::move(more.error()));
          if (!*more) break;
          // The step keeps a view of this copy, so it must outlive the nested call.
          std::string owned(key);
          const Step step = step_below(at, owned, 0, true);
          auto value = generic(nullptr, &step);
          if (!value) return value;
          if (top_level_duplicate && object.contains(owned)) *top_level_duplicate = true;
          // A repeated key overwrites the earlier value, so the last one wins; the duplicate test
          // has to come before this line.
          object[owned] = std::move(*value);
        }
        if (auto r = t.end_object(); !r) return read_fail(std::move(r.error()));
        return object;
      }
    }
    return nlohmann::json();
  }
};

// Only the pointer and size are kept. The text must outlive the reader, and also any string view
// that read_string or next_key returns into it.
JsonText::JsonText(std::string_view text, TextOptions options)
    : data_(text.data()), size_(text.size()), remaining_depth_(options.depth_limit), options_(options) {
  first_.reserve(16);
}

// Skipped values may nest to any depth, while built ones stop at the limit and are left out beyond
// it. `deep_values` may be null, in which case nothing is noted; otherwise the vector must outlive
// the reading.
TextOptions client_text_options(std::vector<DeepValue>* deep_values) {
  return TextOptions{.skip_counts_depth = false,
                     .depth_limit = kClientDepthLimit,
                     .lone_surrogates_replaced = true,
                     .leave_out_deep_values = true,
                     .deep_values = deep_values,
                     .deep_values_limit = kClientDeepValuesLimit};
}

namespace {
constexpr std::string_view kTooManyDeepValues = "more than ";
constexpr std::string_view kTooManyDeepValuesMiddle = " arrays and objects nest deeper than ";
}  // namespace

std::string too_many_deep_values(int depth_limit, std::size_t limit) {
  // The limit counts the refusing level, so one less is named: a limit of 4 reads as `deeper than
  // 3 levels`.
  return std::string(kTooManyDeepValues) + std::to_string(limit) + std::string(kTooManyDeepValuesMiddle) +
         std::to_string(depth_limit - 1) + " levels";
}

// Recognises the message by the two constants it is built from, with any digits between them, so
// it works for any limits. It looks at the start only and expects no position in front.
bool is_too_many_deep_values(std::string_view error) {
  if (!error.starts_with(kTooManyDeepValues)) return false;
  error.remove_prefix(kTooManyDeepValues.size());
  while (!error.empty() && error.front() >= '0' && error.front() <= '9') error.remove_prefix(1);
  return error.starts_with(kTooManyDeepValuesMiddle);
}

ReadResult<Kind> JsonText::peek() {
  TextParts p{*this};
  // Consumes the colon and white space but not the value, so the matching read_ method can follow.
  // The kind comes from the first byte alone: `nope` is Null here and fails in read_null.
  if (auto r = p.prepare_value(); !r) return read_fail(std::move(r.error()));
  switch (data_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (data_[pos_] == '-' || is_digit(data_[pos_])) return Kind::Number;
      return read_fail(p.peek_error(kExpectedValue));
  }
}

ReadResult<void> JsonText::read_null() {
  TextParts p{*this};
  if (auto r = p.prepare_value(); !r) return r;
  // invalid_type reads the value that is there in order to name it, so pos_ can move even though
  // this read fails.
  if (data_[pos_] != 'n') return read_fail(invalid_type("unit"));
  ++pos_;
  return p.parse_ident("ull");
}

ReadResult<bool> JsonText::read_bool() {
  TextParts p{*this};
  if (auto r = p.prepare_value(); !r) return read_fail(std::move(r.error()));
  char c = data_[pos_];
  if (c == 't') {
    ++pos_;
    if (auto r = p.parse_ident("rue"); !r) return read_fail(std::move(r.error()));
    return true;
  }
  if (c == 'f') {
    ++pos_;
    if (auto r = p.parse_ident("alse"); !r) return read_fail(std::move(r.error()));
    return false;
  }
  return read_fail(invalid_type("a boolean"));
}

ReadResult<Number> JsonText::read_number() {
  TextParts p{*this};
  if (auto r = p.prepare_value(); !r) return read_fail(std::move(r.error()));
  char c = data_[pos_];
  if (c != '-' && !is_digit(c)) return read_fail(invalid_type("a number"));
  return p.parse_number();
}

// The view points into the text or into `scratch`; the caller must be done with it before reusing
// `scratch`.
ReadResult<std::string_view> JsonText::read_string(std::string& scratch) {
  TextParts p{*this};
  if (auto r = p.prepare_value(); !r) return read_fail(std::move(r.error()));
  if (data_[pos_] != '"') return read_fail(invalid_type("a string"));
  return p.string(scratch, true);
}

ReadResult<void> JsonText::begin_object() {
  TextParts p{*this};
  if (auto r = p.prepare_value(); !r) return r;
  if (data_[pos_] != '{') return read_fail(invalid_type("a map"));
  // The depth is taken before the brace is consumed, so the recursion error points at the brace.
  // first_ grows only after both succeed, and end_object undoes both.
  if (auto r = p.take_depth(); !r) return r;
  ++pos_;
  first_.push_back(1);
  return {};
}

ReadResult<bool> JsonText::next_key(std::string& scratch, std::string_view& key) {
  TextParts p{*this};
  auto more = p.step_to_next('}', kEofObject, kExpectedObjectCommaOrEnd);
  // Passes on both outcomes that carry no key: an error, and false with the closing brace still
  // unread for end_object.
  if (!more || !*more) return more;
  if (p.cur() != '"') return read_fail(p.peek_error(kKeyMustBeString));
  auto r = p.string(scratch, true);
  if (!r) return read_fail(std::move(r.error()));
  key = *r;
  // Makes the next value read, peek or skip expect the colon first.
  colon_pending_ = true;
  return true;
}

ReadResult<void> JsonText::end_object() {
  TextParts p{*this};
  p.skip_ws();
  if (p.at_end()) return read_fail(p.peek_error(kEofObject));
  char c = p.cur();
  if (c == '}') {
    ++pos_;
    ++remaining_depth_;
    if (!first_.empty()) first_.pop_back();
    return {};
  }
  // Met when the caller stops before next_key has returned false. The comma is reported as it
  // stands, without looking at what follows it.
  if (c == ',') return read_fail(p.peek_error(kTrailingComma));
  return read_fail(p.peek_error(kTrailingCharacters));
}

ReadResult<void> JsonText::begin_array() {
  TextParts p{*this};
  if (auto r = p.prepare_value(); !r) return r;
  if (data_[pos_] != '[') return read_fail(invalid_type("a sequence"));
  if (auto r = p.take_depth(); !r) return r;
  ++pos_;
  first_.push_back(1);
  return {};
}

ReadResult<bool> JsonText::next_element() {
  TextParts p{*this};
  return p.step_to_next(']', kEofList, kExpectedListCommaOrEnd);
}

ReadResult<void> JsonText::end_array() {
  TextParts p{*this};
  p.skip_ws();
  if (p.at_end()) return read_fail(p.peek_error(kEofList));
  char c = p.cur();
  if (c == ']') {
    ++pos_;
    ++remaining_depth_;
    if (!first_.empty()) first_.pop_back();
    return {};
  }
  if (c == ',') {
    // Unlike end_object, this looks past the comma: stopping after the 1 in `[1,2]` reports
    // trailing characters at the 2, and only `[1,]` reports a trailing comma.
    ++pos_;
    p.skip_ws();
    if (!p.at_end() && p.cur() == ']') return read_fail(p.peek_error(kTrailingComma));
    return read_fail(p.peek_error(kTrailingCharacters));
  }
  return read_fail(p.peek_error(kTrailingCharacters));
}

ReadResult<void> JsonText::skip_value() {
  TextParts p{*this};
  if (auto r = p.prepare_value(); !r) return r;
  // Whether the nesting inside counts against the shared depth is set by the skip_counts_depth
  // option.
  return p.skip();
}

ReadResult<JsonValue> JsonText::read_generic(bool* top_level_duplicate) {
  TextParts p{*this};
  // A failure in any nested value ends the whole read, and no partial value is returned.
  auto r = p.generic(top_level_duplicate);
  if (!r) return read_fail(std::move(r.error()));
  return JsonValue(std::move(*r));
}

ReadResult<std::string> JsonText::read_raw() {
  TextParts p{*this};
  if (auto r = p.prepare_value(); !r) return read_fail(std::move(r.error()));
  // Taken after the colon and white space, and the skip stops right behind the value, so the copy
  // has neither around it. White space inside the value is kept as written.
  const std::size_t begin = pos_;
  if (auto r = p.skip(); !r) return read_fail(std::move(r.error()));
  return std::string(data_ + begin, pos_ - begin);
}

ReadResult<VariantTag> JsonText::begin_variant(std::string& scratch) {
  TextParts p{*this};
  if (auto r = p.prepare_value(); !r) return read_fail(std::move(r.error()));
  char c = data_[pos_];
  if (c == '"') {
    auto name = p.string(scratch, true);
    if (!name) return read_fail(std::move(name.error()));
    // A bare string is a whole variant with no content. No level was taken for it, so end_variant
    // must not follow.
    return VariantTag{*name, true};
  }
  // The other form is an object with one member, `{"name": value}`. After it the caller reads
  // exactly one value and then calls end_variant, which gives the depth level back. Nothing goes
  // onto first_, so next_key and end_object do not fit this object.
  if (c != '{') return read_fail(p.peek_error(kExpectedValue));
  if (auto r = p.take_depth(); !r) return read_fail(std::move(r.error()));
  ++pos_;
  p.skip_ws();
  if (p.at_end()) return read_fail(p.peek_error(kEofValue));
  if (p.cur() != '"') return read_fail(invalid_type("variant identifier"));
  auto name = p.string(scratch, true);
  if (!name) return read_fail(std::move(name.error()));
  colon_pending_ = true;
  return VariantTag{*name, false};
}

ReadResult<void> JsonText::end_variant() {
  TextParts p{*this};
  p.skip_ws();
  if (p.at_end()) return read_fail(p.error(kEofObject));
  // Only the closing brace may follow the one value, so a second member fails at its comma. The
  // position is that of the last byte consumed, not of the byte in front.
  if (p.cur() != '}') return read_fail(p.error(kExpectedValue));
  ++pos_;
  ++remaining_depth_;
  return {};
}

ReadError JsonText::invalid_type(std::string_view expected) {
  TextParts p{*this};
  // If the value cannot be read, its own syntax error is returned in place of the type error.
  if (auto r = p.prepare_value(); !r) return std::move(r.error());
  std::string found;
  char c = data_[pos_];
  switch (c) {
    case 'n':
      ++pos_;
      if (auto r = p.parse_ident("ull"); !r) return std::move(r.error());
      found = msg::found_null;
      break;
    case 't':
      ++pos_;
      if (auto r = p.parse_ident("rue"); !r) return std::move(r.error());
      found = msg::found_bool(true);
      break;
    case 'f':
      ++pos_;
      if (auto r = p.parse_ident("alse"); !r) return std::move(r.error());
      found = msg::found_bool(false);
      break;
    case '"': {
      std::string scratch;
      auto r = p.string(scratch, true);
      if (!r) return std::move(r.error());
      found = msg::found_string(*r);
      break;
    }
    case '[':
      // Arrays and maps are named but not consumed, while scalars are read to their end. The error
      // position follows from that: in `[true]` it is column 5, the last letter, and in `[[1]]` it
      // is column 1, just before the inner bracket.
      found = msg::found_sequence;
      break;
    case '{':
      found = msg::found_map;
      break;
    default: {
      if (c != '-' && !is_digit(c)) return p.peek_error(kExpectedValue);
      auto r = p.parse_number();
      if (!r) return std::move(r.error());
      switch (r->type) {
        case Number::Type::Unsigned: found = msg::found_unsigned(r->u); break;
        case Number::Type::Signed: found = msg::found_signed(r->i); break;
        case Number::Type::Float: found = msg::found_float(r->f); break;
      }
    }
  }
  ReadError e = p.error(msg::invalid_type(found, expected));
  // The text is well formed and only the type is wrong, which callers can tell by this flag.
  e.syntax = false;
  return e;
}

ReadError JsonText::locate(ReadError error, Closing closing) {
  // An error that already has a position keeps it, and nothing is consumed for it.
  if (error.positioned) return error;
  // Closing the container first puts the position at its closing byte. The result is dropped
  // because the error passed in is the one to report; if the closing fails, the position is
  // wherever reading stopped.
  if (closing == Closing::Object) {
    (void)end_object();
  } else if (closing == Closing::Array) {
    (void)end_array();
  }
  TextParts p{*this};
  ReadError located = p.error(error.message);
  // error() marks everything as a syntax error, so the original flag is copied back.
  located.syntax = error.syntax;
  return located;
}

ReadResult<void> JsonText::finish() {
  TextParts p{*this};
  // Only white space may follow the value. Call this after the outermost value has been read to
  // its end.
  p.skip_ws();
  if (!p.at_end()) return read_fail(p.peek_error(kTrailingCharacters));
  return {};
}

}  // namespace wendro::codec
