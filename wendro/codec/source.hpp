#pragma once
// Token sources: what every strict reader reads from. One interface serves the
// JSON text reader (with line and column), an already parsed nlohmann::json
// value (hook params, lenient readers) and, from the toml area, a parsed TOML
// table. All of them share one nesting-depth counter per read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "wendro/codec/json_value.hpp"

namespace wendro::codec {

// Nesting levels a read may open: the 128th nested array or object is refused
// with "recursion limit exceeded".
inline constexpr int kDepthLimit = 128;

// A reading error: the message and, once known, where reading stopped.
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool positioned = false;
  // Set by a source for errors of the text syntax itself (not of a record's layout).
  bool syntax = false;

  // The message, then " at line L column C" when the error has a position.
  std::string text() const;
};

template <typename T>
using ReadResult = tl::expected<T, ReadError>;

inline tl::unexpected<ReadError> read_fail(std::string message) {
  return tl::unexpected<ReadError>(ReadError{std::move(message)});
}
inline tl::unexpected<ReadError> read_fail(ReadError error) {
  return tl::unexpected<ReadError>(std::move(error));
}

// The kind of the next value.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A number as the source holds it: a non-negative integer within 64 bits, a
// negative integer within 64 bits, or anything else as a 64-bit float.
struct Number {
  enum class Type : std::uint8_t { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The container an error arose in, which a source tries to close before it
// gives the error its position (the text reader reports such errors after the
// closing bracket).
enum class Closing : std::uint8_t { None, Object, Array };

// The head of an enumeration value: a bare string, or an object whose single
// key names the variant (its value comes next).
struct VariantTag {
  std::string_view name;
  bool bare = false;
};

class Source {
 public:
  virtual ~Source() = default;

  // The kind of the next value (skips white space; fails at the end of input
  // or on a byte that starts no value).
  virtual ReadResult<Kind> peek() = 0;

  virtual ReadResult<void> read_null() = 0;
  virtual ReadResult<bool> read_bool() = 0;
  virtual ReadResult<Number> read_number() = 0;
  // The decoded string; the view stays valid until the next call on the source
  // (it points into the input or into `scratch`).
  virtual ReadResult<std::string_view> read_string(std::string& scratch) = 0;

  // Objects: begin_object takes one nesting level and consumes the brace.
  // next_key gives false at the end of the members (the closing brace is left
  // for end_object), else the decoded key; its value is the next value read.
  virtual ReadResult<void> begin_object() = 0;
  virtual ReadResult<bool> next_key(std::string& scratch, std::string_view& key) = 0;
  virtual ReadResult<void> end_object() = 0;

  // Arrays: next_element gives false at the end (the bracket is left for end_array).
  virtual ReadResult<void> begin_array() = 0;
  virtual ReadResult<bool> next_element() = 0;
  virtual ReadResult<void> end_array() = 0;

  // Reads one value of any shape and drops it; it must still be well formed.
  virtual ReadResult<void> skip_value() = 0;

  // Reads one value of any shape into a generic value (objects keep the last
  // value of a repeated key). When `top_level_duplicate` is given, it is set
  // when the value is an object that repeats one of its own keys.
  virtual ReadResult<JsonValue> read_generic(bool* top_level_duplicate = nullptr) = 0;

  // Reads one value of any shape and gives its JSON text: the bytes as they
  // stand in a text source, else the value's compact text.
  virtual ReadResult<std::string> read_raw();

  // Enumerations: reads the variant's name; for an object, the value follows
  // and end_variant closes the object afterwards.
  virtual ReadResult<VariantTag> begin_variant(std::string& scratch) = 0;
  virtual ReadResult<void> end_variant() = 0;

  // The "invalid type" error for the value in front: a scalar is consumed and
  // named ("integer `5`", "string \"x\""), a container is named and left.
  virtual ReadError invalid_type(std::string_view expected) = 0;

  // Gives a reader's error its position, closing `closing` first; an error
  // that has a position already is returned unchanged.
  virtual ReadError locate(ReadError error, Closing closing) = 0;
};

// An array or object that a generic read left out for nesting past the
// limit (TextOptions::deep_values): where it stood, as a JSON pointer of at
// most `TextOptions::deep_pointer_steps` steps from the value read (cut to
// 256 bytes), and its size in bytes. Values left out one after another
// under the same pointer are one entry, their bytes summed.
struct DeepValue {
  std::string pointer;
  std::uint64_t bytes = 0;
  bool operator==(const DeepValue&) const = default;
};

struct TextOptions {
  // Whether values that are skipped (unknown keys) count against the nesting
  // limit. Skipping is iterative either way.
  bool skip_counts_depth = true;
  // The nesting limit: the depth_limit-th nested array or object is refused
  // ("recursion limit exceeded").
  int depth_limit = kDepthLimit;
  // Whether a lone surrogate escape (a high one that no low one follows, a
  // low one alone) reads as U+FFFD rather than failing the read.
  bool lone_surrogates_replaced = false;
  // Whether a generic value (read_generic) keeps in place of an array or
  // object past the nesting limit the text "[... N bytes left out ...]" and
  // reads on after it, rather than failing the read; such values are noted
  // in `deep_values` when it is given.
  bool leave_out_deep_values = false;
  std::vector<DeepValue>* deep_values = nullptr;
  std::size_t deep_pointer_steps = 4;
  // Past this many values left out in one read, the read fails (0: no
  // bound); each costs its text's place in the value read.
  std::size_t deep_values_limit = 0;
};

// The error of a read that left out more values than its bound.
std::string too_many_deep_values(int depth_limit, std::size_t limit);
bool is_too_many_deep_values(std::string_view error);

// How wendro reads the JSON texts a client sends (hook and MCP messages, and
// the JSON texts they carry): a lone surrogate escape reads as U+FFFD, and a
// value nests at most 120 levels, the message counting as the first; deeper
// arrays and objects are left out (noted in `deep_values` when given), up
// to 1,000 of them in one text (the text kept in place of each costs more
// than a small value it replaced, so a text of more is refused), and
// members that are passed over are read to their end whatever their depth.
// A session keeps a call a level deeper than its message held it, and its
// record is read to 127 levels.
inline constexpr int kClientDepthLimit = 121;
inline constexpr std::size_t kClientDeepValuesLimit = 1000;
TextOptions client_text_options(std::vector<DeepValue>* deep_values = nullptr);

// The JSON text reader: RFC 8259 over UTF-8 bytes held in memory, line and
// column counted in bytes from 1, errors worded as the record vocabulary has them.
class JsonText final : public Source {
 public:
  explicit JsonText(std::string_view text, TextOptions options = {});

  ReadResult<Kind> peek() override;
  ReadResult<void> read_null() override;
  ReadResult<bool> read_bool() override;
  ReadResult<Number> read_number() override;
  ReadResult<std::string_view> read_string(std::string& scratch) override;
  ReadResult<void> begin_object() override;
  ReadResult<bool> next_key(std::string& scratch, std::string_view& key) override;
  ReadResult<void> end_object() override;
  ReadResult<void> begin_array() override;
  ReadResult<bool> next_element() override;
  ReadResult<void> end_array() override;
  ReadResult<void> skip_value() override;
  ReadResult<JsonValue> read_generic(bool* top_level_duplicate = nullptr) override;
  ReadResult<std::string> read_raw() override;
  ReadResult<VariantTag> begin_variant(std::string& scratch) override;
  ReadResult<void> end_variant() override;
  ReadError invalid_type(std::string_view expected) override;
  ReadError locate(ReadError error, Closing closing) override;

  // After the top-level value: only white space may follow ("trailing characters").
  ReadResult<void> finish();

  std::size_t offset() const { return pos_; }

 private:
  friend struct TextParts;
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kDepthLimit;
  bool colon_pending_ = false;
  TextOptions options_;
  std::vector<std::uint8_t> first_;  // per open container: no member read yet
  std::uint64_t steps_made_ = 0;     // by generic reads, for their notes of deep values
  std::uint64_t last_noted_ = 0;
  std::size_t left_out_ = 0;         // values a generic read left out
};

// A source over an already parsed nlohmann::json value. Errors carry no position.
class JsonTree final : public Source {
 public:
  explicit JsonTree(const nlohmann::json& root);
  // `null_found` names a refused null in the invalid-type message (else "null").
  JsonTree(const nlohmann::json& root, std::string_view null_found);
  ~JsonTree() override;

  ReadResult<Kind> peek() override;
  ReadResult<void> read_null() override;
  ReadResult<bool> read_bool() override;
  ReadResult<Number> read_number() override;
  ReadResult<std::string_view> read_string(std::string& scratch) override;
  ReadResult<void> begin_object() override;
  ReadResult<bool> next_key(std::string& scratch, std::string_view& key) override;
  ReadResult<void> end_object() override;
  ReadResult<void> begin_array() override;
  ReadResult<bool> next_element() override;
  ReadResult<void> end_array() override;
  ReadResult<void> skip_value() override;
  ReadResult<JsonValue> read_generic(bool* top_level_duplicate = nullptr) override;
  ReadResult<VariantTag> begin_variant(std::string& scratch) override;
  ReadResult<void> end_variant() override;
  ReadError invalid_type(std::string_view expected) override;
  ReadError locate(ReadError error, Closing closing) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A source over members set aside from an object, read as that object again:
// the members in the order they came, a repeated key as often as it came.
// Errors carry no position.
std::unique_ptr<Source> member_list(std::span<const std::pair<std::string, JsonValue>> members);

}  // namespace wendro::codec
