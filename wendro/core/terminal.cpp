#include "wendro/core/terminal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace wendro::terminal {

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// A variable whose value is not valid UTF-8 counts as unset.
std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

bool color_output_enabled() {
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

}  // namespace wendro::terminal
