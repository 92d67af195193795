#include "wendro/core/log.hpp"

#include <unistd.h>

#include "wendro/core/terminal.hpp"

#include <atomic>
#include <mutex>
#include <string>

namespace wendro::log {

namespace {
std::atomic<int> g_level{static_cast<int>(Level::none)};
std::mutex g_write_mutex;
}  // namespace

void set_level(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
bool enabled(Level at) { return at != Level::none && static_cast<int>(at) <= g_level.load(std::memory_order_relaxed); }

namespace {
void write_line(std::string text) {
  std::lock_guard lock(g_write_mutex);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}
// A command's colour decision, once installed, wins over the terminal test.
bool stderr_color() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal::color_override().value_or(terminal);
}
}  // namespace

void write(Level at, std::string_view line) {
  const bool color = stderr_color();
  const bool blue = color && at == Level::debug;
  std::string text;
  if (blue) text += "\x1b[94m";
  text += line;
  if (blue) text += "\x1b[0m";
  text.push_back('\n');
  write_line(std::move(text));
}

void styled(std::string_view style, std::string_view line) {
  std::string text;
  const bool color = stderr_color();
  if (color) text += style;
  text += line;
  if (color) text += terminal::kReset;
  text.push_back('\n');
  write_line(std::move(text));
}

void failure(std::string_view line) {
  const bool color = stderr_color();
  std::string text;
  if (color) text += "\x1b[91m";
  text += line;
  if (color) text += "\x1b[0m";
  text.push_back('\n');
  write_line(std::move(text));
}

}  // namespace wendro::log
