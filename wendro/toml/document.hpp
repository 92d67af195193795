#pragma once
// A TOML 1.0 document that remembers where each piece stands in its text.
//
// The parser keeps the text it was given and records the byte range of every
// key, value and table header. Nothing is ever re-rendered: an edit (see
// edit.hpp) replaces or inserts bytes in the text and parses the result again,
// so every byte that an edit does not name stays exactly as the user wrote it.
//
// Integers are held in 128 bits so that values between 2^63 and 2^64 survive
// parsing; a literal beyond 128 bits is refused with "integer number
// overflowed" (and a strict reader refuses one beyond 64 bits the same way).
//
// Nesting is bounded: a table header or a dotted key has at most 128 parts,
// and a value (counting the parts of its dotted key) at most 128 levels of
// arrays and inline tables, so no walk over a document runs out of stack.
//
// Error messages name the line and column (1-based, the column counted in
// bytes) and never quote the text of the document.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wendro/core/result.hpp"

namespace wendro::toml {

// A byte range [begin, end) of the document's text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  bool operator==(const Span&) const = default;
};

// 1-based line and column; the column counts bytes from the line's start.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};
Position position_of(std::string_view text, std::size_t offset);

enum class Kind : std::uint8_t {
  string,
  integer,
  floating,
  boolean,
  offset_datetime,
  local_datetime,
  local_date,
  local_time,
  array,
  table,
};

// A sign and a 128-bit magnitude: every integer literal that fits in 128 bits,
// from -2^127 up to 2^128 - 1.
struct Integer {
  bool negative = false;
  unsigned __int128 magnitude = 0;

  static Integer of(std::int64_t value);
  static Integer of_unsigned(std::uint64_t value);
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  bool fits_i128() const;  // false only for positive values above 2^127 - 1
  std::string to_string() const;
  bool operator==(const Integer&) const = default;
};

// Offset date-time, local date-time, local date or local time.
struct DateTime {
  bool has_date = false;
  bool has_time = false;
  bool has_offset = false;
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC
  bool operator==(const DateTime&) const = default;
};

// How a table came to be.
enum class TableForm : std::uint8_t {
  root,
  header,         // [a.b]
  array_element,  // [[a.b]]
  inline_table,   // { ... }
  dotted,         // created by a dotted key such as a.b = 1
  implicit,       // named on the way to a header ([a.b] makes `a`), never defined itself
};

struct Entry;

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

struct Value {
  Kind kind = Kind::table;
  // The value's own text, without whitespace or comments around it. For a
  // table with a header: the header ("[a.b]" or "[[a.b]]"). For a dotted or
  // implicit table and for an array of tables: empty at the first use.
  Span span;

  std::string string;  // string: the text after unescaping
  Integer integer;
  double floating = 0;
  bool boolean = false;
  DateTime datetime;
  std::vector<Value> items;     // array: its elements
  std::vector<Entry> entries;   // table: its keys in document order
  // Table: where each key stands in `entries`, kept by the parser for tables
  // with many keys. A lookup scans `entries` when it does not cover them all.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> key_index;

  // Arrays: whether this is an array of tables ([[name]]) rather than an
  // inline array.
  bool of_tables = false;
  // Tables: how it was written.
  TableForm form = TableForm::root;
  // Tables other than inline ones: where a new key line goes (the start of the
  // line after the last key line of the table, or after its header).
  std::size_t insert_at = 0;
  // Dotted tables: the keys from the enclosing section's table down to this
  // one, which a new key line must carry in front of its own key.
  std::vector<std::string> dotted_path;

  bool is_table() const { return kind == Kind::table; }
  bool is_array_of_tables() const { return kind == Kind::array && of_tables; }
  bool is_inline_table() const { return kind == Kind::table && form == TableForm::inline_table; }
  // A value that stands after "key =" in the text: anything but a table that is
  // not inline and an array of tables.
  bool is_plain() const { return kind == Kind::table ? is_inline_table() : !of_tables; }
  bool is_datetime() const {
    return kind == Kind::offset_datetime || kind == Kind::local_datetime || kind == Kind::local_date ||
           kind == Kind::local_time;
  }

  // The entry of a table for `key`, or nullptr.
  const Entry* find_entry(std::string_view key) const;
  const Value* find(std::string_view key) const;
};

struct Entry {
  std::string key;
  // This key's own text (one part of a dotted key, quotes included).
  Span key_span;
  // For a key written as a key-value pair: from its first key part to the end
  // of the value. Empty for tables made by a header.
  Span statement;
  Value value;
};

// The parsed document: the text it came from and its root table.
class Document {
 public:
  // Parses a whole TOML document. The error reads
  // "TOML parse error at line L, column C: <what is wrong>".
  static Result<Document> parse(std::string text);

  const std::string& text() const { return text_; }
  const Value& root() const { return root_; }
  Position position(std::size_t offset) const { return position_of(text_, offset); }
  // "\r\n" when the document's first line break is one, else "\n".
  std::string_view line_break() const;

 private:
  std::string text_;
  Value root_;
};

// The text of a date-time in RFC 3339 form, as TOML writes it.
std::string datetime_text(const DateTime& value, Kind kind);

}  // namespace wendro::toml
