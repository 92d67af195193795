#pragma once
// Small text and JSON helpers shared across the provider library and its
// users. Lengths are counted in characters (Unicode scalar values).
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"

namespace lumolib::llm {

// Whether a code point is Unicode white space (the White_Space property).
inline bool is_unicode_whitespace(char32_t c) { return wendro::utf8::is_space(c); }
// The text without Unicode white space at either end.
inline std::string_view trim_unicode_whitespace(std::string_view text) { return wendro::utf8::trim_space(text); }

// Whether `part` occurs in `text` as a plain substring.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// Whether the list holds the text.
inline bool holds(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}
inline bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
// Whether the text is empty or only Unicode white space.
inline bool blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Keeps the first third and the rest of `budget` characters from the end,
// joined by "\n...[clipped]...\n"; a text within budget comes back unchanged.
std::string clip_middle(std::string_view text, size_t budget);

// Drops every sequence from ESC up to and including the next ASCII letter.
std::string strip_terminal_escapes(std::string_view text);

// The value as one line of JSON; invalid UTF-8 in its strings becomes U+FFFD.
inline std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The member of that name when it is present and not null; none for a value
// that is not an object.
inline const nlohmann::json* present_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The "text" member of an object when it is a string.
std::optional<std::string> json_text_field(const nlohmann::json& value);

// Takes the next entry of an object's iteration (keys in ascending byte
// order) and gives its key with a preview of its value (strings as they are,
// other values as compact JSON), clipped to 500 characters, as a JSON string.
std::optional<std::pair<std::string, nlohmann::json>> first_json_entry_preview(
    nlohmann::json::const_iterator& next, nlohmann::json::const_iterator end);

// A JSON value as a reader's mismatch message names it: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
// "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// Whether any ASCII-lower-cased pattern occurs in the ASCII-lower-cased name.
bool model_matches_any_pattern(std::string_view model, std::span<const std::string_view> patterns);

}  // namespace lumolib::llm
