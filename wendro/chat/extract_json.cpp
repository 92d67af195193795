/*
 * Finds one JSON value in free-form model text by trying stricter readings before looser ones and
 * letting the parser judge each. After the whole text and a fenced body, the scan takes the
 * opening brackets in turn: span_end proposes a span and parse_whole accepts or rejects it. A
 * failed step falls through to the next.
 */
#include <nlohmann/json.hpp>

#include "lumolib/llm/text_helpers.hpp"
#include "wendro/chat/completion.hpp"

namespace wendro::chat {

namespace {

constexpr std::string_view kFence = "```";

// Exactly one JSON value, white space allowed around it.
std::optional<JsonAnswer> parse_whole(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return JsonAnswer{std::move(value), std::string(text)};
}

// The end (inclusive) of the bracketed span opening at `open`, counting only
// that bracket kind and skipping double-quoted strings; npos when it never closes.
std::size_t span_end(std::string_view text, std::size_t open) {
  const char opening = text[open];
  const char closing = opening == '{' ? '}' : ']';
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The escaped character is skipped, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == opening) ++depth;
    else if (c == closing && --depth == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<JsonAnswer> extract_json_value(std::string_view input) {
  const std::string_view text = lumolib::llm::trim_unicode_whitespace(input);
  if (text.empty()) return std::nullopt;
  // A bare scalar such as 42 is not taken here; inside a fence it is.
  if (text.front() == '{' || text.front() == '[') {
    if (auto value = parse_whole(text)) return value;
  }
  if (text.starts_with(kFence)) {
    std::string_view rest = text.substr(kFence.size());
    if (auto line_end = rest.find('\n'); line_end != std::string_view::npos) rest.remove_prefix(line_end + 1);
    if (rest.ends_with(kFence)) {
      rest.remove_suffix(kFence.size());
      if (auto value = parse_whole(lumolib::llm::trim_unicode_whitespace(rest))) return value;
    }
  }
  for (std::size_t open = 0; open < text.size(); ++open) {
    if (text[open] != '{' && text[open] != '[') continue;
    const std::size_t close = span_end(text, open);
    if (close == std::string_view::npos) continue;
    // A rejected span moves the scan on by one character, so brackets inside it get their turn: {x
    // [1]} fails and then gives [1].
    if (auto value = parse_whole(text.substr(open, close - open + 1))) return value;
  }
  return std::nullopt;
}

}  // namespace wendro::chat
