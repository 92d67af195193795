#pragma once
// Strict record reading from a parsed TOML document: the record codec's token
// source over TOML values, so configuration records read with the same field
// tables and the same messages as every other record.
//
// How TOML meets the codec's vocabulary:
//   - tables (headers, inline, dotted) read as maps, arrays and arrays of
//     tables as sequences;
//   - a date-time reads as a map holding one internal key (kDateTimeKey) whose
//     value is the date-time's text, so a record meets it as an unknown field;
//   - an integer beyond both 64-bit forms is refused with "integer number
//     overflowed", whatever the record expects;
//   - an array read by position may hold more elements than the record has
//     fields: the rest are ignored;
//   - an enumeration is a string, or a table with one key whose value is an
//     empty table or an empty array.
// A fault carries the position of the key or value it concerns, or else of the
// table being read; its text is
// "TOML parse error at line L, column C: <message>".
#include <memory>
#include <string>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/codec/source.hpp"
#include "wendro/core/result.hpp"
#include "wendro/toml/document.hpp"

namespace wendro::toml {

// The key under which a date-time is presented as a table.
inline constexpr std::string_view kDateTimeKey = "$__wendro_toml_datetime";

class TableSource final : public codec::Source {
 public:
  // Reads `value`, a value of `doc`; `where` is its position for faults that
  // concern it as a whole (the key that names it for a table without a text of
  // its own).
  TableSource(const Document& doc, const Value& value, Span where);
  ~TableSource() override;

  codec::ReadResult<codec::Kind> peek() override;
  codec::ReadResult<void> read_null() override;
  codec::ReadResult<bool> read_bool() override;
  codec::ReadResult<codec::Number> read_number() override;
  codec::ReadResult<std::string_view> read_string(std::string& scratch) override;
  codec::ReadResult<void> begin_object() override;
  codec::ReadResult<bool> next_key(std::string& scratch, std::string_view& key) override;
  codec::ReadResult<void> end_object() override;
  codec::ReadResult<void> begin_array() override;
  codec::ReadResult<bool> next_element() override;
  codec::ReadResult<void> end_array() override;
  codec::ReadResult<void> skip_value() override;
  codec::ReadResult<codec::JsonValue> read_generic(bool* top_level_duplicate = nullptr) override;
  codec::ReadResult<codec::VariantTag> begin_variant(std::string& scratch) override;
  codec::ReadResult<void> end_variant() override;
  codec::ReadError invalid_type(std::string_view expected) override;
  codec::ReadError locate(codec::ReadError error, codec::Closing closing) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The text of a reading fault: "TOML parse error at line L, column C: <message>"
// when it has a position, else the message alone.
std::string read_error_text(const codec::ReadError& error);

// Where a value stands, for faults about it: its own text, or the key that
// names it when it has none (a dotted or implicit table, an array of tables).
Span value_position(const Entry& entry);

// Reads `value` (a value of `doc`) as a T.
template <typename T>
Result<T> read_value(const Document& doc, const Value& value, Span where) {
  TableSource src(doc, value, where);
  T out{};
  if (auto r = codec::Codec<T>::read(src, out); !r) {
    return fail(read_error_text(src.locate(std::move(r.error()), codec::Closing::None)));
  }
  return out;
}

// Reads the document's root table as a T.
template <typename T>
Result<T> read_document(const Document& doc) {
  return read_value<T>(doc, doc.root(), Span{0, 0});
}

// Parses a TOML text and reads its root table as a T.
template <typename T>
Result<T> read_toml(std::string text) {
  auto doc = Document::parse(std::move(text));
  if (!doc) return tl::unexpected(std::move(doc.error()));
  return read_document<T>(*doc);
}

}  // namespace wendro::toml
