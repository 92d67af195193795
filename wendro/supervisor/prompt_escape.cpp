/*
 * Replaces markup characters with entities in a single pass for each function. The attribute form
 * works on the text form's result, so the ampersands of its quote entities come last and aren't
 * escaped.
 */
#include "wendro/supervisor/prompt_escape.hpp"

namespace wendro::supervisor {

std::string escape_prompt_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string escape_prompt_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The temporary string lives until the loop ends. For example, a&"b" becomes
  // a&amp;&quot;b&quot;.
  for (const char c : escape_prompt_text(text)) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace wendro::supervisor
