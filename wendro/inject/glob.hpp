#pragma once
// Glob patterns over '/'-separated paths: '?' one character, '*' any run of
// characters, '**' any number of whole folders, '[...]' a class ('!' or '^'
// negates it), '\' takes the next character literally. Case-sensitive; '*',
// '?' and classes never match '/', and a leading '.' needs no literal match.
#include <optional>
#include <string_view>

namespace wendro::inject {

// Whether the pattern matches the whole path; none when the pattern is not a
// valid glob ('**' that is not a whole path component, an unclosed class, a
// trailing '\').
std::optional<bool> glob_matches(std::string_view pattern, std::string_view path);

}  // namespace wendro::inject
