#pragma once
// Colour decisions and styling for terminal output of the commands.
#include <string>
#include <string_view>

namespace wendro::terminal {

inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kReset = "\x1b[0m";

// CLICOLOR_FORCE set to anything but "0" forces colour; else a non-empty
// NO_COLOR turns it off; else colour is on when standard output is a
// terminal and TERM is not "dumb".
bool color_output_enabled();

// With colour on: style, text, reset. With colour off: the text unchanged.
std::string paint_text(bool color, std::string_view style, std::string_view text);

}  // namespace wendro::terminal
