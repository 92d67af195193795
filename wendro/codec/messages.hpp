#pragma once
// The reading vocabulary: one wording for every strict reader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wendro::codec::msg {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// "invalid length N, expected <expected>".
std::string invalid_length(std::size_t length, std::string_view expected);
// "invalid type: <found>, expected <expected>".
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>".
std::string invalid_value(std::string_view found, std::string_view expected);
// "struct Name with N elements" ("with 1 element" for one).
std::string with_elements(std::string_view expecting, std::size_t count);

// What was found, as the messages name it.
std::string found_bool(bool value);                 // boolean `true`
std::string found_unsigned(std::uint64_t value);    // integer `5`
std::string found_signed(std::int64_t value);       // integer `-5`
std::string found_float(double value);              // floating point `1.5`
// An integer beyond 64 bits: integer `N` as i128 (as u128 above the i128 range).
std::string found_string(std::string_view value);   // string "x"
// Nesting deeper than the shared depth limit.
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";

inline constexpr std::string_view found_null = "null";
// How the hook events' own members name a null that they refuse.
inline constexpr std::string_view found_unit_value = "unit value";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";
inline constexpr std::string_view found_unit_variant = "unit variant";

// The names of number types in expected texts.
inline constexpr std::string_view expect_u8 = "u8";
inline constexpr std::string_view expect_u16 = "u16";
inline constexpr std::string_view expect_u32 = "u32";
inline constexpr std::string_view expect_u64 = "u64";
inline constexpr std::string_view expect_i64 = "i64";
inline constexpr std::string_view expect_f64 = "f64";

// A 64-bit float in the one number form used everywhere (records and
// messages): shortest round trip; plain decimal with at least one digit after
// the point from 1e-5 up to 1e16, else d[.ddd]e±X; "NaN"/"inf"/"-inf" are
// left to the callers (writers put null).
std::string float_text(double value);
// Appends the same form.
void append_float(std::string& out, double value);

}  // namespace wendro::codec::msg
