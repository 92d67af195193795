#pragma once
// Small text helpers of the configuration area.
#include <string>
#include <string_view>

namespace wendro::config {

// Trims Unicode white space at both ends (UTF-8; invalid bytes are kept).
std::string_view trim_unicode_space(std::string_view text);
// Trims Unicode white space at the start only.
std::string_view trim_unicode_space_start(std::string_view text);

// The text between double quotes, with quotes, backslashes and control
// characters escaped by a backslash (\n, \t, \r, \0, else \u{XX}).
std::string quote_escaped(std::string_view text);

// ASCII lower case.
std::string ascii_lower(std::string_view text);

}  // namespace wendro::config
