#include "lumolib/llm/text_helpers.hpp"

#include <vector>

#include <fmt/format.h>

#include "lumolib/llm/reference_models.hpp"

namespace lumolib::llm {

namespace {

constexpr std::string_view kClipMarker = "\n...[clipped]...\n";

// Byte offsets where each character starts. Bytes that do not start a valid
// sequence count as one character each, so no input is ever cut inside a
// well-formed sequence.
std::vector<size_t> char_starts(std::string_view text) {
  std::vector<size_t> starts;
  starts.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    i += len;
  }
  return starts;
}

// Decodes the code point starting at `i` (a lone or malformed byte decodes
// as itself, which is never white space) and its length in bytes.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return {0xFFFD, 1};
  if (len == 1) return {c, 1};
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char n = static_cast<unsigned char>(text[i + k]);
    if ((n & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (n & 0x3F);
  }
  return {cp, len};
}

// Start of the code point that ends just before `end`.
size_t previous_start(std::string_view text, size_t end) {
  size_t start = end - 1;
  size_t steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  auto [cp, len] = decode_at(text, start);
  return start + len == end ? start : end - 1;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_unicode_whitespace(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = previous_start(text, end);
    auto [cp, len] = decode_at(text, start);
    if (start + len != end || !is_unicode_whitespace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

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
  if (tail > 0) out.append(text.substr(starts[count - tail]));
  return out;
}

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
    case Type::string: return "string " + value.dump();
    case Type::array: return "sequence";
    case Type::object: return "map";
    default: return "value";
  }
}

}  // namespace lumolib::llm
