#pragma once
// The process logger: levels none, info, debug; lines go to standard error.
// The level comes from the configuration once it is loaded; until then the
// logger is silent. Never pass a secret (key, token, bearer header) to it.
#include <string_view>

#include <fmt/format.h>

namespace wendro::log {

enum class Level { none = 0, info = 1, debug = 2 };

void set_level(Level level);
Level level();
bool enabled(Level at);

// Debug lines are bright blue when standard error is a terminal.
void write(Level at, std::string_view line);

// A failure notice of background or persistence work: one line on standard
// error whatever the level, bright red when standard error is a terminal.
void failure(std::string_view line);

// One line on standard error whatever the level, in the given style when
// standard error takes colour.
void styled(std::string_view style, std::string_view line);

template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::info)) write(Level::info, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::debug)) write(Level::debug, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace wendro::log
