#pragma once
// UTF-8 checks shared by the readers of outside input.
#include <optional>
#include <string>
#include <string_view>

namespace wendro::utf8 {

// Nothing when `text` is valid UTF-8; otherwise a description of the first bad
// sequence: "invalid utf-8 sequence of N bytes from index I", or
// "incomplete utf-8 byte sequence from index I" when the text ends inside one.
std::optional<std::string> find_invalid(std::string_view text);

inline bool valid(std::string_view text) { return !find_invalid(text); }

// The text with each maximal ill-formed sequence replaced by one U+FFFD.
std::string lossy(std::string_view text);

// True when the text is empty or holds only Unicode white space.
// The text must be valid UTF-8.
bool is_blank(std::string_view text);

}  // namespace wendro::utf8
