#pragma once
// Small text helpers of the configuration area.
#include <string>
#include <string_view>

#include "wendro/core/utf8.hpp"

namespace wendro::config {

// Trims Unicode white space at both ends (UTF-8; invalid bytes are kept).
inline std::string_view trim_unicode_space(std::string_view text) { return utf8::trim_space(text); }
// Trims Unicode white space at the start only.
inline std::string_view trim_unicode_space_start(std::string_view text) { return utf8::trim_space_start(text); }

// ASCII lower case.
std::string ascii_lower(std::string_view text);

}  // namespace wendro::config
