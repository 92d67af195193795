/*
 * Shortens and cleans text, and puts JSON values into words for messages and previews. Clipping
 * works on character positions: one helper lists the byte offset of each character, the clipper
 * cuts only at those offsets, and the preview of an object's entry sends its rendered value
 * through the same clipper. Nothing is kept between calls; the preview advances the iterator its
 * caller passes in, so repeated calls walk through an object.
 */
#include "lumolib/llm/text_helpers.hpp"

#include <vector>

#include <fmt/format.h>

#include "lumolib/llm/reference_models.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::llm {

namespace {

constexpr std::string_view kClipMarker = "\n...[clipped]...\n";

// Byte offsets where each character starts. Bytes that do not start a valid
// sequence count as one character each, so no input is ever cut inside a
// well-formed sequence.
std::vector<size_t> char_starts(std::string_view text) {
  std::vector<size_t> starts;
  starts.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    const wendro::utf8::Decoded sequence = wendro::utf8::decode(text, i);
    // A bad byte advances by exactly one, so the loop ends on any input and the offsets rise
    // strictly.
    i += sequence.valid ? sequence.length : 1;
  }
  return starts;
}

}  // namespace

// The marker comes on top of the budget. With 501 characters and a budget of 500, head is 166 and
// tail 334, so one character is dropped and 17 marker characters are added.
std::string clip_middle(std::string_view text, size_t budget) {
  std::vector<size_t> starts = char_starts(text);
  size_t count = starts.size();
  if (count <= budget) return std::string(text);
  size_t head = budget / 3;
  size_t tail = budget - head;
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, head < count ? starts[head] : text.size()));
  out.append(kClipMarker);
  // A budget of 0 makes tail 0, and starts[count] would lie past the end of the vector; the result
  // is then the marker alone.
  if (tail > 0) out.append(text.substr(starts[count - tail]));
  return out;
}

// "\x1b[31mred" becomes "red". An escape that no letter ends swallows the rest of the text.
std::string strip_terminal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  for (char c : text) {
    if (!inside) {
      if (c == '\x1b') inside = true;
      else out += c;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      inside = false;
    }
  }
  return out;
}

std::optional<std::string> json_text_field(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("text");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Both iterators must come from the same JSON object, because key() throws for other values. At
// the end it returns none and leaves `next` where it is.
std::optional<std::pair<std::string, nlohmann::json>> first_json_entry_preview(
    nlohmann::json::const_iterator& next, nlohmann::json::const_iterator end) {
  if (next == end) return std::nullopt;
  std::string key = next.key();
  const nlohmann::json& value = next.value();
  std::string text = value.is_string() ? value.get<std::string>()
                                       : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  ++next;
  return std::make_pair(std::move(key), nlohmann::json(clip_middle(text, 500)));
}

bool model_matches_any_pattern(std::string_view model, std::span<const std::string_view> patterns) {
  std::string name = ascii_lowercase(model);
  for (std::string_view pattern : patterns)
    if (name.find(ascii_lowercase(pattern)) != std::string::npos) return true;
  return false;
}

std::string describe_json_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: return "null";
    case Type::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer:
    case Type::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Type::number_float: return fmt::format("floating point `{}`", value.dump());
    // dump() adds the quotes and escapes inner ones, so the text stays on one line.
    case Type::string: return "string " + value.dump();
    case Type::array: return "sequence";
    case Type::object: return "map";
    default: return "value";
  }
}

}  // namespace lumolib::llm
