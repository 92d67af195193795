#pragma once
// A full-screen pick list in the terminal: type to narrow it (fuzzy), move
// the highlight, Enter chooses. The terminal is back in normal mode on the
// main screen whatever the outcome.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/terminal/terminal.hpp"

namespace lumolib::terminal {

inline constexpr std::string_view picker_cancelled_message = "configure cancelled";

// The index of the chosen entry, nothing when the user declined (Esc, or
// Enter with no match), or an error ("configure cancelled" on Ctrl+C or
// Ctrl+D). Header and entries may carry colour sequences of our own; text
// from elsewhere goes through strip_control_characters first.
Result<std::optional<size_t>> pick_in_terminal(std::string_view header, const std::vector<std::string>& entries,
                                               size_t initial_selection);
Result<std::optional<size_t>> pick_in_terminal(Terminal& terminal, std::string_view header,
                                               const std::vector<std::string>& entries, size_t initial_selection);

// Text from outside (a vendor's model list) made safe to draw: escape
// sequences and every control character are removed, invalid UTF-8 becomes
// U+FFFD.
std::string strip_control_characters(std::string_view text);

}  // namespace lumolib::terminal
