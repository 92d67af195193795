/*
 * Decides about colour and prepares text for display. color_output_enabled reads the environment
 * and the terminal afresh on each call and does not look at the override, a separate process-wide
 * value read through color_override. paint_text takes the decision as an argument.
 */
#include "wendro/core/terminal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "wendro/core/utf8.hpp"

namespace wendro::terminal {

namespace {

// A variable whose value is not valid UTF-8 counts as unset.
std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::valid(value)) return std::nullopt;
  // The view points into the environment's own storage, so it must not be kept across a change of
  // that variable.
  return std::string_view(value);
}

// -1 unset, 0 off, 1 on.
std::atomic<int> color_override_state{-1};

}  // namespace

// Relaxed order is enough because the number stands alone and publishes no other data.
void set_color_override(bool color) { color_override_state.store(color ? 1 : 0, std::memory_order_relaxed); }

std::optional<bool> color_override() {
  int state = color_override_state.load(std::memory_order_relaxed);
  if (state < 0) return std::nullopt;
  return state == 1;
}

bool color_output_enabled() {
  // An empty value forces colour too, since only the exact text 0 is excluded.
  if (auto force = env_text("CLICOLOR_FORCE"); force && *force != "0") return true;
  if (auto no_color = env_text("NO_COLOR"); no_color && !no_color->empty()) return false;
  if (isatty(STDOUT_FILENO) == 0) return false;
  auto term = env_text("TERM");
  return !(term && *term == "dumb");
}

std::string paint_text(bool color, std::string_view style, std::string_view text) {
  if (!color) return std::string(text);
  std::string out;
  out.reserve(style.size() + text.size() + kReset.size());
  out.append(style).append(text).append(kReset);
  return out;
}

std::vector<std::string> display_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The CR goes only when an LF follows it; one at the very end of the text stays.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace wendro::terminal
