#pragma once
// Colour decisions and styling for terminal output of the commands.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro::terminal {

inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kBrightRed = "\x1b[91m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kReset = "\x1b[0m";

// CLICOLOR_FORCE set to anything but "0" forces colour; else a non-empty
// NO_COLOR turns it off; else colour is on when standard output is a
// terminal and TERM is not "dumb".
bool color_output_enabled();

// Installs a command's colour decision for the whole process: styled output
// of any part of it (the logger's lines too) follows the decision from then
// on instead of its own terminal test.
void set_color_override(bool color);
// The installed decision, if any.
std::optional<bool> color_override();

// With colour on: style, text, reset. With colour off: the text unchanged.
std::string paint_text(bool color, std::string_view style, std::string_view text);

// The lines of a text as a view shows them: split at each LF, a CR before it
// dropped, no empty last line for a final LF.
std::vector<std::string> display_lines(std::string_view text);

}  // namespace wendro::terminal
