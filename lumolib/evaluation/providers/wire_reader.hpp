#pragma once
// Small typed readers over a parsed JSON value for the decision answers; a
// mismatch is described in one vocabulary: "missing field `x`",
// "invalid type: string \"a\", expected f64", "unknown variant `x`, expected
// one of `a`, `b`".
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace lumolib::evaluation::wire {

using Json = nlohmann::json;
template <typename T>
using Read = tl::expected<T, std::string>;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"a\"", "sequence", "map".
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected);

Read<const Json*> field(const Json& object, std::string_view key);
Read<double> number(const Json& value);
Read<std::string> text(const Json& value);
Read<uint64_t> unsigned64(const Json& value);
Read<uint32_t> unsigned32(const Json& value);

// Reads a member of `object` with `reader`.
template <typename F>
auto member(const Json& object, std::string_view key, F reader) -> decltype(reader(object)) {
  auto value = field(object, key);
  if (!value) return tl::unexpected(value.error());
  return reader(**value);
}

}  // namespace lumolib::evaluation::wire
