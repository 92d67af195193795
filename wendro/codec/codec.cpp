#include "wendro/codec/codec.hpp"

#include <limits>

namespace wendro::codec {

ReadResult<void> Codec<std::string>::read(Source& src, std::string& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::String) return read_fail(src.invalid_type(expecting));
  std::string scratch;
  auto text = src.read_string(scratch);
  if (!text) return read_fail(std::move(text.error()));
  if (text->data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(text->data(), text->size());
  }
  return {};
}

ReadResult<void> Codec<bool>::read(Source& src, bool& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Bool) return read_fail(src.invalid_type(expecting));
  auto value = src.read_bool();
  if (!value) return read_fail(std::move(value.error()));
  out = *value;
  return {};
}

ReadResult<std::uint64_t> read_unsigned(Source& src, std::uint64_t max, std::string_view expecting) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Number) return read_fail(src.invalid_type(expecting));
  auto n = src.read_number();
  if (!n) return read_fail(std::move(n.error()));
  switch (n->type) {
    case Number::Type::Unsigned:
      if (n->u > max) {
        return read_fail(src.locate(ReadError{msg::invalid_value(msg::found_unsigned(n->u), expecting)}, Closing::None));
      }
      return n->u;
    case Number::Type::Signed:
      return read_fail(src.locate(ReadError{msg::invalid_value(msg::found_signed(n->i), expecting)}, Closing::None));
    case Number::Type::Float:
      break;
  }
  return read_fail(src.locate(ReadError{msg::invalid_type(msg::found_float(n->f), expecting)}, Closing::None));
}

ReadResult<void> Codec<std::int64_t>::read(Source& src, std::int64_t& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Number) return read_fail(src.invalid_type(expecting));
  auto n = src.read_number();
  if (!n) return read_fail(std::move(n.error()));
  switch (n->type) {
    case Number::Type::Unsigned:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return read_fail(src.locate(ReadError{msg::invalid_value(msg::found_unsigned(n->u), expecting)}, Closing::None));
      }
      out = static_cast<std::int64_t>(n->u);
      return {};
    case Number::Type::Signed:
      out = n->i;
      return {};
    case Number::Type::Float:
      break;
  }
  return read_fail(src.locate(ReadError{msg::invalid_type(msg::found_float(n->f), expecting)}, Closing::None));
}

ReadResult<void> Codec<double>::read(Source& src, double& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Number) return read_fail(src.invalid_type(expecting));
  auto n = src.read_number();
  if (!n) return read_fail(std::move(n.error()));
  switch (n->type) {
    case Number::Type::Unsigned: out = static_cast<double>(n->u); break;
    case Number::Type::Signed: out = static_cast<double>(n->i); break;
    case Number::Type::Float: out = n->f; break;
  }
  return {};
}

ReadResult<void> Codec<std::filesystem::path>::read(Source& src, std::filesystem::path& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::String) return read_fail(src.invalid_type(expecting));
  std::string scratch;
  auto text = src.read_string(scratch);
  if (!text) return read_fail(std::move(text.error()));
  out = std::filesystem::path(std::string(*text));
  return {};
}

ReadResult<void> Codec<JsonValue>::read(Source& src, JsonValue& out) {
  auto value = src.read_generic();
  if (!value) return read_fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

Status refuse_repeated_keys(std::string_view text) {
  JsonText src(text, TextOptions{.refuse_repeated_keys = true});
  auto value = src.read_generic();
  if (value || value.error().syntax) return {};
  return fail(value.error().message);
}

bool TakenKeys::holds(std::string_view key) const {
  for (const TakenKeys* t = this; t; t = t->outer) {
    if (detail::match_key(t->keys, key) >= 0) return true;
  }
  return false;
}

namespace detail {

std::string tuple_expecting(std::size_t size) { return "a tuple of size " + std::to_string(size); }

ReadResult<std::size_t> read_unit_variant(Source& src, std::span<const std::string_view> names) {
  std::string scratch;
  auto tag = src.begin_variant(scratch);
  if (!tag) return read_fail(std::move(tag.error()));
  int index = match_key(names, tag->name);
  if (index < 0) {
    return read_fail(src.locate(ReadError{msg::unknown_variant(tag->name, names)}, Closing::None));
  }
  if (tag->bare) return static_cast<std::size_t>(index);
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Null) return read_fail(src.invalid_type("unit"));
  if (auto r = src.read_null(); !r) return read_fail(std::move(r.error()));
  if (auto r = src.end_variant(); !r) return read_fail(std::move(r.error()));
  return static_cast<std::size_t>(index);
}

}  // namespace detail

}  // namespace wendro::codec
