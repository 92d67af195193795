/*
 * Reads single values for the record codec and turns mismatches into errors that name the expected
 * type. Each typed reader first peeks at the kind in front, then consumes the value, then checks
 * its range or converts it, so a wrong kind is refused before anything is consumed. Errors travel
 * back as results, and the caller's output is assigned only after every check has passed. The
 * enumeration reader and the key lookup for flattened maps both rest on the same exact name match,
 * where a negative index means no match.
 */
#include "wendro/codec/codec.hpp"

#include <limits>

namespace wendro::codec {

namespace {

// The value in front must be of `kind`; else the "invalid type" error naming `expecting`.
ReadResult<void> expect_kind(Source& src, Kind kind, std::string_view expecting) {
  auto found = src.peek();
  if (!found) return read_fail(std::move(found.error()));
  if (*found != kind) return read_fail(src.invalid_type(expecting));
  return {};
}

// A string in front, decoded into `scratch` or viewed in the input.
ReadResult<std::string_view> expect_string(Source& src, std::string& scratch, std::string_view expecting) {
  if (auto r = expect_kind(src, Kind::String, expecting); !r) return read_fail(std::move(r.error()));
  return src.read_string(scratch);
}

// A number in front.
ReadResult<Number> expect_number(Source& src, std::string_view expecting) {
  if (auto r = expect_kind(src, Kind::Number, expecting); !r) return read_fail(std::move(r.error()));
  return src.read_number();
}

// A number out of the integer type's range ("invalid value"), or a float
// where an integer belongs ("invalid type").
tl::unexpected<ReadError> unsigned_out_of_range(Source& src, std::uint64_t value, std::string_view expecting) {
  return read_fail(src.locate(ReadError{msg::invalid_value(msg::found_unsigned(value), expecting)}, Closing::None));
}
tl::unexpected<ReadError> float_for_integer(Source& src, double value, std::string_view expecting) {
  return read_fail(src.locate(ReadError{msg::invalid_type(msg::found_float(value), expecting)}, Closing::None));
}

}  // namespace

ReadResult<void> Codec<std::string>::read(Source& src, std::string& out) {
  std::string scratch;
  auto text = expect_string(src, scratch, expecting);
  if (!text) return read_fail(std::move(text.error()));
  // Equal pointers mean the text was decoded into the local buffer, which can be moved out whole.
  // Otherwise the view points at storage this function does not own, so its bytes are copied.
  if (text->data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(text->data(), text->size());
  }
  return {};
}

ReadResult<void> Codec<bool>::read(Source& src, bool& out) {
  if (auto r = expect_kind(src, Kind::Bool, expecting); !r) return r;
  auto value = src.read_bool();
  if (!value) return read_fail(std::move(value.error()));
  out = *value;
  return {};
}

// The result never exceeds `max`, which is why Codec<U> can narrow it without loss: with a `max`
// of 255, 255 is returned and 256 is an invalid value.
ReadResult<std::uint64_t> read_unsigned(Source& src, std::uint64_t max, std::string_view expecting) {
  auto n = expect_number(src, expecting);
  if (!n) return read_fail(std::move(n.error()));
  switch (n->type) {
    case Number::Type::Unsigned:
      if (n->u > max) return unsigned_out_of_range(src, n->u, expecting);
      return n->u;
    case Number::Type::Signed:
      // No range check is needed here: a number classed as signed is refused whatever its value.
      return read_fail(src.locate(ReadError{msg::invalid_value(msg::found_signed(n->i), expecting)}, Closing::None));
    case Number::Type::Float:
      break;
  }
  // Floats are refused even when their value is whole; nothing is rounded or truncated.
  return float_for_integer(src, n->f, expecting);
}

ReadResult<void> Codec<std::int64_t>::read(Source& src, std::int64_t& out) {
  auto n = expect_number(src, expecting);
  if (!n) return read_fail(std::move(n.error()));
  switch (n->type) {
    case Number::Type::Unsigned:
      // Compared as unsigned, before the cast: 9223372036854775807 passes, while
      // 9223372036854775808 is refused instead of turning negative.
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return unsigned_out_of_range(src, n->u, expecting);
      out = static_cast<std::int64_t>(n->u);
      return {};
    case Number::Type::Signed:
      out = n->i;
      return {};
    case Number::Type::Float:
      break;
  }
  return float_for_integer(src, n->f, expecting);
}

ReadResult<void> Codec<double>::read(Source& src, double& out) {
  auto n = expect_number(src, expecting);
  if (!n) return read_fail(std::move(n.error()));
  switch (n->type) {
    // Integers are accepted too, but above 2^53 they may round: 9007199254740993 becomes
    // 9007199254740992.
    case Number::Type::Unsigned: out = static_cast<double>(n->u); break;
    case Number::Type::Signed: out = static_cast<double>(n->i); break;
    case Number::Type::Float: out = n->f; break;
  }
  return {};
}

ReadResult<void> Codec<std::filesystem::path>::read(Source& src, std::filesystem::path& out) {
  std::string scratch;
  auto text = expect_string(src, scratch, expecting);
  if (!text) return read_fail(std::move(text.error()));
  out = std::filesystem::path(std::string(*text));
  return {};
}

ReadResult<void> Codec<JsonValue>::read(Source& src, JsonValue& out) {
  // No kind check comes first, since every kind is acceptable, null included.
  auto value = src.read_generic();
  if (!value) return read_fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

ReadResult<std::string> Source::read_raw() {
  auto value = read_generic();
  if (!value) return read_fail(std::move(value.error()));
  std::string text;
  // The writer appends to `text` by reference, so the result is rebuilt from the parsed value and
  // does not keep the input's spacing.
  Writer w(text);
  w.generic(*value);
  return text;
}

bool TakenKeys::holds(std::string_view key) const {
  // Walks from the innermost record outwards until `outer` is null, so a key claimed at any level
  // counts as taken.
  for (const TakenKeys* t = this; t; t = t->outer) {
    if (detail::match_key(t->keys, key) >= 0) return true;
  }
  return false;
}

namespace detail {

std::string tuple_expecting(std::size_t size) { return "a tuple of size " + std::to_string(size); }

// The index returned is the position in `names`, which Codec<E> casts straight to the enumerator,
// so both must keep the same order.
ReadResult<std::size_t> read_unit_variant(Source& src, std::span<const std::string_view> names) {
  std::string scratch;
  auto tag = src.begin_variant(scratch);
  if (!tag) return read_fail(std::move(tag.error()));
  int index = match_key(names, tag->name);
  if (index < 0) {
    return read_fail(src.locate(ReadError{msg::unknown_variant(tag->name, names)}, Closing::None));
  }
  // A bare string is complete already. The object form still has its null and its closing to
  // consume, in that order, or the source would be left inside the object.
  if (tag->bare) return static_cast<std::size_t>(index);
  if (auto r = expect_kind(src, Kind::Null, "unit"); !r) return read_fail(std::move(r.error()));
  if (auto r = src.read_null(); !r) return read_fail(std::move(r.error()));
  if (auto r = src.end_variant(); !r) return read_fail(std::move(r.error()));
  return static_cast<std::size_t>(index);
}

}  // namespace detail

}  // namespace wendro::codec
