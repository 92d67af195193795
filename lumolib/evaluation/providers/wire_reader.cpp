/*
 * Converts parsed JSON values to C++ types without throwing on a mismatch: each reader checks the
 * JSON type first and returns either the value or a message. field finds a member, and the typed
 * readers then convert it, the two being chained by member in the header. The message builders are
 * shared, so all readers word a type mismatch alike.
 */
#include "lumolib/evaluation/providers/wire_reader.hpp"

#include <limits>

#include <fmt/format.h>

#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::evaluation::wire {

std::string describe(const Json& value) { return llm::describe_json_value(value); }

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", found);
  bool first = true;
  for (auto name : expected) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("`{}`", name);
  }
  return out;
}

// The pointer refers into the object passed in, so that object must outlive it. A member holding
// null counts as present; it is the typed reader that rejects it.
Read<const Json*> field(const Json& object, std::string_view key) {
  if (!object.is_object()) return tl::unexpected(invalid_type(object, "a map"));
  auto it = object.find(key);
  if (it == object.end()) return tl::unexpected(fmt::format("missing field `{}`", key));
  return &*it;
}

// Integers are accepted too: 5 reads as 5.0.
Read<double> number(const Json& value) {
  if (!value.is_number()) return tl::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

Read<std::string> text(const Json& value) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<uint64_t> unsigned64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // This test is true for signed storage as well, which a non-negative value built in code may
  // use, so the sign decides.
  if (value.is_number_integer()) {
    auto v = value.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v));
  }
  return tl::unexpected(invalid_type(value, "u64"));
}

// 4294967295 passes; 4294967296 and -1 are reported as invalid values, while 1.5 or a string is an
// invalid type.
Read<uint32_t> unsigned32(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    bool negative = value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0;
    if (!negative && value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
      return static_cast<uint32_t>(value.get<uint64_t>());
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected u32", value.dump()));
  }
  return tl::unexpected(invalid_type(value, "u32"));
}

}  // namespace lumolib::evaluation::wire
