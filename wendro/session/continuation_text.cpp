/*
 * Pulls the active request out of a continuation message by plain text search, preferring a
 * request element to a task element.
 */
#include "wendro/session/continuation_text.hpp"

#include "wendro/core/utf8.hpp"

namespace wendro::session {

std::optional<std::string> continuation_request_text(std::string_view message) {
  const std::string_view t = utf8::trim_space_start(message);
  if (t.substr(0, 14) != "<continuation>") return std::nullopt;
  // The element is picked by its opening tag alone: when a request line exists but is not closed,
  // the result is nothing and no task element is tried.
  const std::string_view element = t.find("\n<request>") != std::string_view::npos ? "request" : "task";
  const std::string open = "\n<" + std::string(element) + ">";
  const std::string close = "</" + std::string(element) + ">";
  const auto start = t.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto body = start + open.size();
  const auto end = t.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view candidate = utf8::trim_space(t.substr(body, end - body));
  if (candidate.empty() || candidate == "see summary above for the active task") return std::nullopt;
  return std::string(candidate);
}

}  // namespace wendro::session
